// Gemini streamGenerateContent as server-sent events: the key in x-goog-api-key, the assistant's
// turns under the role "model", thought parts left out of the answer.
#include "ai/wire_format.h"

namespace murmel {
namespace {

using namespace wire;

// The list answer puts this before each model's id.
constexpr std::string_view kModelsPrefix = "models/";

// Gemini names its models "models/<id>"; the id is what the user picks and the path holds.
std::string model_id(const std::string& name) {
  // For example "models/abc" becomes "abc", while a name without the prefix is kept as it is, so
  // either spelling gives the same URL.
  return name.starts_with(kModelsPrefix) ? name.substr(kModelsPrefix.size()) : name;
}

class Gemini final : public WireFormat {
 public:
  WireChatCall chat_call(const ProviderConfig& provider, const std::string& model,
                         const ChatRequest& request) const override {
    WireChatCall call;
    // The model goes into the path, not the body, and alt=sse asks for the stream as server-sent
    // events.
    call.url =
        provider_base(provider) + "/models/" + model_id(model) + ":streamGenerateContent?alt=sse";
    call.headers.emplace_back("x-goog-api-key", provider.key);
    Json& body = call.body;
    // The system text is sent as one text part of systemInstruction instead of as a message.
    body["systemInstruction"] = Json{{"parts", Json::array({Json{{"text", request.system}}})}};
    Json contents = Json::array();
    for (const auto& message : request.messages) {
      // Only "assistant" becomes "model"; every other role, "system" included, is sent as "user".
      contents.push_back(Json{{"role", message.role == "assistant" ? "model" : "user"},
                              {"parts", Json::array({Json{{"text", message.content}}})}});
    }
    body["contents"] = std::move(contents);
    Json config = Json{{"maxOutputTokens", request.max_tokens}};
    // The JSON response type is asked for only when the request wants JSON; otherwise the config
    // holds just the token limit.
    if (request.json) config["responseMimeType"] = "application/json";
    body["generationConfig"] = std::move(config);
    return call;
  }

  void apply_event(StreamState& state, const Json& event, std::string_view,
                   const DeltaCallback& on_delta) const override {
    // Only the first candidate is read; parts of any other candidate never reach the answer.
    const Json* candidate = first_element(json_member(event, "candidates"));
    const Json* content = candidate == nullptr ? nullptr : json_member(*candidate, "content");
    const Json* parts = content == nullptr ? nullptr : json_member(*content, "parts");
    if (parts != nullptr && parts->is_array()) {
      for (const Json& part : *parts) {
        const Json* thought = json_member(part, "thought");
        // Only a member equal to true skips a part, so a part with thought false or absent is
        // still appended.
        if (thought != nullptr && *thought == true) continue;
        append_text(state, json_member(part, "text"), on_delta);
      }
    }
    // Usage may come on several events; take_count overwrites, so the last valid count wins.
    if (const Json* usage = json_member(event, "usageMetadata")) {
      take_count(json_member(*usage, "promptTokenCount"), state.input_tokens);
      take_count(json_member(*usage, "candidatesTokenCount"), state.output_tokens);
    }
    // Done is set by the first candidate that carries a text finishReason, in the same event that
    // may still add text.
    if (candidate != nullptr && json_text_member(*candidate, "finishReason") != nullptr) {
      state.done = true;
    }
  }

  HttpRequest models_request(const ProviderConfig& provider) const override {
    // One page of at most 200 entries is requested.
    HttpRequest request = get_request(provider_base(provider) + "/models?pageSize=200");
    request.headers.emplace_back("x-goog-api-key", provider.key);
    return request;
  }

  // Only the models that generate content can answer a chat.
  void read_models(const Json& answer, ModelList& models) const override {
    for_each_item(answer, "models", [&](const Json& item) {
      const Json* methods = json_member(item, "supportedGenerationMethods");
      if (methods == nullptr || !methods->is_array()) return;
      bool generates = false;
      // Once generateContent is seen, generates stays true for the rest of the scan.
      for (const Json& method : *methods) generates = generates || method == "generateContent";
      if (!generates) return;
      const Json* name = json_text_member(item, "name");
      // The name must be text before text_of and model_id can read it.
      if (name == nullptr) return;
      // Both displayName and inputTokenLimit become null when absent; only the id decides whether
      // add keeps the entry.
      models.add(Json{{"id", model_id(text_of(name))},
                      {"name", value_or_null(json_member(item, "displayName"))},
                      {"context", value_or_null(json_member(item, "inputTokenLimit"))}});
    });
  }
};

}  // namespace

const WireFormat& gemini_format() {
  static const Gemini format;
  return format;
}

}  // namespace murmel
