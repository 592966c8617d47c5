// Anthropic messages: the key in x-api-key with a fixed API version, the text in
// content_block_delta events, input tokens at the start and output tokens at the end.
#include "ai/wire_format.h"

namespace murmel {
namespace {

using namespace wire;

// Sent as the anthropic-version header on both the chat call and the model list request, so both
// ask for the same API version.
constexpr std::string_view kAnthropicVersion = "2023-06-01";

// The endpoint may be written with or without "/v1"; the paths add it once.
std::string api_root(const ProviderConfig& provider) {
  return without_suffix(provider_base(provider), "/v1") + "/v1";
}

// Keeps no state, so the one static instance in anthropic_format serves every call.
class Anthropic final : public WireFormat {
 public:
  WireChatCall chat_call(const ProviderConfig& provider, const std::string& model,
                         const ChatRequest& request) const override {
    WireChatCall call;
    call.url = api_root(provider) + "/messages";
    call.headers.emplace_back("x-api-key", provider.key);
    call.headers.emplace_back("anthropic-version", kAnthropicVersion);
    call.body["model"] = model;
    call.body["max_tokens"] = request.max_tokens;
    // The system text goes in its own top-level member, so the message array carries only the
    // conversation turns.
    call.body["system"] = request.system;
    call.body["messages"] = message_array(request);
    call.body["stream"] = true;
    return call;
  }

  void apply_event(StreamState& state, const Json& event, std::string_view type,
                   const DeltaCallback& on_delta) const override {
    if (type == "content_block_delta") {
      const Json* delta = json_member(event, "delta");
      // A delta without a text member is skipped, because append_text ignores anything that is not
      // text.
      if (delta != nullptr) append_text(state, json_member(*delta, "text"), on_delta);
    } else if (type == "message_start") {
      const Json* message = json_member(event, "message");
      const Json* usage = message == nullptr ? nullptr : json_member(*message, "usage");
      // A missing message or usage member leaves the earlier count as it is.
      if (usage != nullptr) take_count(json_member(*usage, "input_tokens"), state.input_tokens);
    } else if (type == "message_delta") {
      const Json* usage = json_member(event, "usage");
      if (usage != nullptr) take_count(json_member(*usage, "output_tokens"), state.output_tokens);
    } else if (type == "message_stop") {
      // Any type not named here leaves the state untouched.
      state.done = true;
    }
  }

  HttpRequest models_request(const ProviderConfig& provider) const override {
    // A single page of at most 100 entries is requested.
    HttpRequest request = get_request(api_root(provider) + "/models?limit=100");
    request.headers.emplace_back("x-api-key", provider.key);
    request.headers.emplace_back("anthropic-version", kAnthropicVersion);
    return request;
  }

  void read_models(const Json& answer, ModelList& models) const override {
    for_each_item(answer, "data", [&](const Json& item) {
      const Json id = value_or_null(json_member(item, "id"));
      const Json* display = json_text_member(item, "display_name");
      // The name falls back to the id when display_name is missing or not text; an entry without
      // an id becomes null here and ModelList::add drops it.
      models.add(Json{{"id", id}, {"name", display != nullptr ? *display : id}});
    });
  }
};

}  // namespace

const WireFormat& anthropic_format() {
  static const Anthropic format;
  return format;
}

}  // namespace murmel
