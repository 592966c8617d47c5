// The OpenAI Responses API, spoken by the chatgpt kind with the signed-in account's access token:
// always at the OpenAI API base (openai_api_base), never stored on the server's side.
#include "ai/wire_format.h"

namespace murmel {
namespace {

using namespace wire;

class Responses final : public WireFormat {
 public:
  WireChatCall chat_call(const ProviderConfig& provider, const std::string& model,
                         const ChatRequest& request) const override {
    WireChatCall call;
    // The URL comes from openai_api_base, not from the provider's configured base.
    call.url = openai_api_base() + "/v1/responses";
    call.headers.emplace_back("Authorization", "Bearer " + provider.key);
    call.body["model"] = model;
    // The system text goes into instructions and the conversation into input, using the same
    // role/content pairs as chat completions.
    call.body["instructions"] = request.system;
    call.body["input"] = message_array(request);
    // Asks the service not to keep the response on its side.
    call.body["store"] = false;
    call.body["stream"] = true;
    return call;
  }

  void apply_event(StreamState& state, const Json& event, std::string_view type,
                   const DeltaCallback& on_delta) const override {
    if (type == "response.output_text.delta") {
      // Here the delta member is the text itself, not an object that holds it.
      append_text(state, json_member(event, "delta"), on_delta);
    } else if (type == "response.completed") {
      // Completion sets done before the usage is read, so a completed event without usage still
      // ends the stream.
      state.done = true;
      const Json* response = json_member(event, "response");
      const Json* usage = response == nullptr ? nullptr : json_member(*response, "usage");
      if (usage != nullptr) {
        take_count(json_member(*usage, "input_tokens"), state.input_tokens);
        take_count(json_member(*usage, "output_tokens"), state.output_tokens);
      }
    } else if (type == "error" || type == "response.failed" || type == "response.incomplete") {
      const Json* response = json_member(event, "response");
      const Json* nested = response == nullptr ? nullptr : json_member(*response, "error");
      const Json* message = nested == nullptr ? nullptr : json_text_member(*nested, "message");
      // The nested response.error.message is preferred; the event's own message is the fallback.
      if (message == nullptr) message = json_text_member(event, "message");
      // The message is masked for the stream's secret and cut to kMaxErrorChars; without any
      // message text a fixed fallback text is stored.
      state.error = message != nullptr
                        ? mask_and_cut(text_of(message), {state.secret}, kMaxErrorChars)
                        : std::string("응답이 중간에 끝났습니다.");
    }
  }

  HttpRequest models_request(const ProviderConfig& provider) const override {
    HttpRequest request = get_request(openai_api_base() + "/v1/models");
    request.headers.emplace_back("Authorization", "Bearer " + provider.key);
    return request;
  }

  // The account's own list (hidden entries left out); an API-style list when it has none.
  void read_models(const Json& answer, ModelList& models) const override {
    for_each_item(answer, "models", [&](const Json& item) {
      const Json* visibility = json_member(item, "visibility");
      // Only an exact "hide" skips an entry; a missing visibility keeps it.
      if (visibility != nullptr && *visibility == "hide") return;
      const Json slug = value_or_null(json_member(item, "slug"));
      models.add(Json{{"id", slug}, {"name", slug}});
    });
    // Falls back to the data list only when the first pass kept nothing, which also happens when
    // every entry was hidden or lacked a text slug.
    if (!models.empty()) return;
    for_each_item(answer, "data", [&](const Json& item) {
      const Json id = value_or_null(json_member(item, "id"));
      models.add(Json{{"id", id}, {"name", id}});
    });
  }
};

}  // namespace

const WireFormat& responses_format() {
  static const Responses format;
  return format;
}

}  // namespace murmel
