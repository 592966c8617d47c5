#pragma once
// One adapter per wire format of the HTTP providers. Each knows its chat call's request, how to
// read its stream's events, its model list's request and how to read the list. providers.cpp
// picks the adapter by kind (wire_format) and keeps what every format shares: the model check, the
// error members of stream events, HTTP error texts and masking.
//
// The formats and their homes:
//   chat completions, OpenAI-compatible (openai, openrouter)     wire_openai.cpp
//   Ollama (chat completions for the chat, its own model list)   wire_ollama.cpp
//   Anthropic messages                                           wire_anthropic.cpp
//   Gemini streamGenerateContent (server-sent events)            wire_gemini.cpp
//   the Responses API of the chatgpt kind                        wire_responses.cpp
// The command-line kinds speak no HTTP and have no adapter (ai/cli_chat.h).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/provider.h"
#include "ai/providers.h"
#include "ai/transport.h"
#include "common/json.h"

namespace murmel {

// A chat call as its format writes it. It is sent as a JSON POST asking for an event stream;
// `headers` follow Content-Type and Accept, in this order.
struct WireChatCall {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  Json body = Json::object();
};

// The models of one list answer: at most 2,000, each entry with a text "id".
class ModelList {
 public:
  // Keeps `entry` when there is room and its "id" is a text.
  void add(Json entry);
  bool empty() const { return models_.empty(); }
  Json take() && { return std::move(models_); }

 private:
  Json models_ = Json::array();
};

class WireFormat {
 public:
  virtual ~WireFormat() = default;

  // The chat call for `model` (trimmed, not empty).
  virtual WireChatCall chat_call(const ProviderConfig& provider, const std::string& model,
                                 const ChatRequest& request) const = 0;
  // One parsed event of the stream that holds no error member; `type` is its "type" text, or
  // empty when it has none.
  virtual void apply_event(StreamState& state, const Json& event, std::string_view type,
                           const DeltaCallback& on_delta) const = 0;
  // The GET that asks for the model list.
  virtual HttpRequest models_request(const ProviderConfig& provider) const = 0;
  // Takes the models of a 2xx list answer.
  virtual void read_models(const Json& answer, ModelList& models) const = 0;
  // The error text when the list could not be fetched; `detail` is the transport's, masked.
  virtual std::string models_unreachable(std::string detail) const { return detail; }
};

// The adapter of `kind`; nullptr for the command-line kinds.
const WireFormat* wire_format(ProviderKind kind);

const WireFormat& openai_format();
const WireFormat& openrouter_format();
const WireFormat& ollama_format();
const WireFormat& anthropic_format();
const WireFormat& gemini_format();
const WireFormat& responses_format();

// ---- what the adapters share ----
namespace wire {

// An error text of the service is cut to this many characters.
inline constexpr std::size_t kMaxErrorChars = 300;

// The first element of an array, or nullptr.
const Json* first_element(const Json* value);
// The text of a value known to be a text.
const std::string& text_of(const Json* value);
// A token count: only a non-negative integer replaces the previous value.
void take_count(const Json* value, std::uint64_t& count);
// Appends a text value to the answer (and hands it to `on_delta`); anything else is ignored.
void append_text(StreamState& state, const Json* text, const DeltaCallback& on_delta);
// The request's messages as [{"role", "content"}].
Json message_array(const ChatRequest& request);
std::string without_suffix(std::string text, std::string_view suffix);
HttpRequest get_request(std::string url);
Json value_or_null(const Json* found);

// Calls `take` with each element of the array member `list` of `answer`, if it is one.
template <typename Take>
void for_each_item(const Json& answer, std::string_view list, Take&& take) {
  const Json* items = json_member(answer, list);
  if (items == nullptr || !items->is_array()) return;
  for (const Json& item : *items) take(item);
}

// The chat completions call to `url`: the system text as the first message, the key (when there
// is one) as a bearer token, the token limit under `limit_field`.
WireChatCall chat_completions_call(std::string url, const ProviderConfig& provider,
                                   const std::string& model, const ChatRequest& request,
                                   std::string_view limit_field);
// One event of a chat completions stream.
void apply_chat_completions_event(StreamState& state, const Json& event,
                                  const DeltaCallback& on_delta);

}  // namespace wire
}  // namespace murmel
