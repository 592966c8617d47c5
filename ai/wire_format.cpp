/*
 * Holds what the HTTP adapters share: a capped model list, the choice of adapter by provider kind,
 * and small JSON helpers that the format files call while building requests and reading stream
 * events. wire_format hands out references to the function-local static adapters, so every caller
 * of one kind gets the same stateless object. The helpers keep no state of their own; each reads a
 * possibly null Json pointer and either returns a value or updates the StreamState it is given.
 */
#include "ai/wire_format.h"

namespace murmel {
namespace {

// Applies per ModelList; once it is full, later add calls drop their entries without any signal to
// the caller.
constexpr std::size_t kMaxModels = 2'000;

}  // namespace

void ModelList::add(Json entry) {
  // A missing "id" reads as null here, just as value_or_null gives null for an absent member, so
  // such entries are dropped along with non-text ids.
  if (models_.size() < kMaxModels && entry["id"].is_string()) models_.push_back(std::move(entry));
}

const WireFormat* wire_format(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::kClaudeCli:
    case ProviderKind::kCodexCli:
      // Callers must handle nullptr, since these kinds run a local command instead of an HTTP
      // call.
      return nullptr;
    case ProviderKind::kChatgpt:
      return &responses_format();
    case ProviderKind::kOpenrouter:
      return &openrouter_format();
    case ProviderKind::kAnthropic:
      return &anthropic_format();
    case ProviderKind::kOpenai:
      return &openai_format();
    case ProviderKind::kGemini:
      return &gemini_format();
    case ProviderKind::kOllama:
      return &ollama_format();
  }
  // Reached only for a value outside the listed enumerators.
  return nullptr;
}

namespace wire {

const Json* first_element(const Json* value) {
  return value != nullptr && value->is_array() && !value->empty() ? &(*value)[0] : nullptr;
}

const std::string& text_of(const Json* value) {
  // Nothing is checked here: the caller must already know the value is non-null text, for example
  // from json_text_member.
  return value->get_ref<const std::string&>();
}

void take_count(const Json* value, std::uint64_t& count) {
  if (value == nullptr || !value->is_number_integer()) return;
  // The unsigned case comes first because an unsigned value above the int64 range cannot be read
  // as int64; for example 42 sets the count to 42, while -3, 1.5 or null leave it unchanged.
  if (value->is_number_unsigned()) {
    count = value->get<std::uint64_t>();
  } else if (value->get<std::int64_t>() >= 0) {
    count = static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
}

void append_text(StreamState& state, const Json* text, const DeltaCallback& on_delta) {
  if (text == nullptr || !text->is_string()) return;
  const std::string& fragment = text->get_ref<const std::string&>();
  state.text += fragment;
  // An empty fragment changes nothing and does not reach the callback.
  if (on_delta && !fragment.empty()) on_delta(fragment);
}

Json message_array(const ChatRequest& request) {
  Json messages = Json::array();
  for (const auto& message : request.messages) {
    messages.push_back(Json{{"role", message.role}, {"content", message.content}});
  }
  return messages;
}

std::string without_suffix(std::string text, std::string_view suffix) {
  // Only one occurrence is removed, so "x/v1/v1" becomes "x/v1".
  if (text.ends_with(suffix)) text.resize(text.size() - suffix.size());
  return text;
}

HttpRequest get_request(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  request.method = "GET";
  return request;
}

Json value_or_null(const Json* found) {
  return found != nullptr ? *found : Json(nullptr);
}

}  // namespace wire
}  // namespace murmel
