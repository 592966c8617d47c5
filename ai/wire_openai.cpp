// Chat completions, the OpenAI-compatible format: OpenAI itself and OpenRouter, which differ in
// the token limit's name, OpenRouter's attribution headers and what their model lists hold.
#include <charconv>
#include <cmath>

#include "ai/wire_format.h"

namespace murmel {

namespace wire {

WireChatCall chat_completions_call(std::string url, const ProviderConfig& provider,
                                   const std::string& model, const ChatRequest& request,
                                   std::string_view limit_field) {
  WireChatCall call;
  call.url = std::move(url);
  // With an empty key no Authorization header is sent, which lets keyless local servers such as
  // the Ollama adapter use this call.
  if (!provider.key.empty()) call.headers.emplace_back("Authorization", "Bearer " + provider.key);
  Json& body = call.body;
  body["model"] = model;
  // The system text always comes first, followed by the request's messages in their own order.
  Json messages = Json::array({Json{{"role", "system"}, {"content", request.system}}});
  for (auto& message : message_array(request)) messages.push_back(std::move(message));
  body["messages"] = std::move(messages);
  body["stream"] = true;
  // Asks the service to report token usage, which apply_chat_completions_event reads from the
  // usage member.
  body["stream_options"] = Json{{"include_usage", true}};
  // The name varies by caller: "max_completion_tokens" for OpenAI, "max_tokens" for OpenRouter and
  // Ollama.
  body[limit_field] = request.max_tokens;
  if (request.json) body["response_format"] = Json{{"type", "json_object"}};
  return call;
}

void apply_chat_completions_event(StreamState& state, const Json& event,
                                  const DeltaCallback& on_delta) {
  // Only the first choice is read.
  const Json* choice = first_element(json_member(event, "choices"));
  const Json* delta = choice == nullptr ? nullptr : json_member(*choice, "delta");
  // A delta whose content is null or absent adds nothing, since append_text ignores anything but
  // text.
  if (delta != nullptr) append_text(state, json_member(*delta, "content"), on_delta);
  // Only a text finish_reason marks the end, so chunks that carry no text reason leave done unset.
  if (choice != nullptr && json_text_member(*choice, "finish_reason") != nullptr) {
    state.done = true;
  }
  // Usage is read apart from the choices, so a chunk with an empty choice list that carries only
  // usage still updates both counts.
  if (const Json* usage = json_member(event, "usage")) {
    take_count(json_member(*usage, "prompt_tokens"), state.input_tokens);
    take_count(json_member(*usage, "completion_tokens"), state.output_tokens);
  }
}

}  // namespace wire

namespace {

using namespace wire;

// Per million tokens, from a per-token price given as a number or a numeric text.
Json price_per_million(const Json* value) {
  // NaN stands for "no price" and is turned into null at the finiteness check below.
  double per_token = NAN;
  if (value != nullptr && value->is_number()) {
    per_token = value->get<double>();
  } else if (value != nullptr && value->is_string()) {
    const std::string& text = value->get_ref<const std::string&>();
    double parsed = 0;
    // The whole text must parse: "0.000002" is taken, while "0.000002 " or "free" leave the price
    // as NaN.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (ec == std::errc() && end == text.data() + text.size()) per_token = parsed;
  }
  // Scales to a per-million price rounded to three decimals: 0.00000123456 per token gives
  // 1.23456, then 1234.56 is rounded to 1235 and divided back to 1.235.
  const double scaled = std::round(per_token * 1'000'000.0 * 1000.0) / 1000.0;
  // NaN from a missing or unreadable price, and infinity from a huge one, both become JSON null.
  if (!std::isfinite(scaled)) return nullptr;
  return scaled;
}

class OpenaiCompatible final : public WireFormat {
 public:
  // The flag is the only difference between the two static instances created below.
  explicit OpenaiCompatible(bool openrouter) : openrouter_(openrouter) {}

  WireChatCall chat_call(const ProviderConfig& provider, const std::string& model,
                         const ChatRequest& request) const override {
    WireChatCall call =
        chat_completions_call(provider_base(provider) + "/chat/completions", provider, model,
                              request, openrouter_ ? "max_tokens" : "max_completion_tokens");
    if (openrouter_) {
      // These attribution headers are added only for OpenRouter, after the Authorization header.
      call.headers.emplace_back("HTTP-Referer", kProductPage);
      call.headers.emplace_back("X-Title", "Murmel");
    }
    return call;
  }

  void apply_event(StreamState& state, const Json& event, std::string_view,
                   const DeltaCallback& on_delta) const override {
    apply_chat_completions_event(state, event, on_delta);
  }

  HttpRequest models_request(const ProviderConfig& provider) const override {
    HttpRequest request = get_request(provider_base(provider) + "/models");
    // OpenRouter lists its models to anyone.
    if (!openrouter_) request.headers.emplace_back("Authorization", "Bearer " + provider.key);
    return request;
  }

  void read_models(const Json& answer, ModelList& models) const override {
    // OpenRouter entries are kept with context length and both prices; an entry without a text id
    // is still dropped by add.
    if (openrouter_) {
      for_each_item(answer, "data", [&](const Json& item) {
        const Json* pricing = json_member(item, "pricing");
        models.add(Json{
            {"id", value_or_null(json_member(item, "id"))},
            {"name", value_or_null(json_member(item, "name"))},
            {"context", value_or_null(json_member(item, "context_length"))},
            {"price_in", price_per_million(pricing ? json_member(*pricing, "prompt") : nullptr)},
            {"price_out",
             price_per_million(pricing ? json_member(*pricing, "completion") : nullptr)}});
      });
      // Returns here so that the OpenAI name filter below never applies to OpenRouter lists.
      return;
    }
    // OpenAI lists every model of the account; only the chat models' names begin so.
    for_each_item(answer, "data", [&](const Json& item) {
      const Json* id = json_text_member(item, "id");
      if (id == nullptr) return;
      const std::string& text = text_of(id);
      // Both prefix tests are case-sensitive and look only at the id's first characters.
      if (text.starts_with("gpt") || text.starts_with("o")) {
        models.add(Json{{"id", *id}, {"name", *id}});
      }
    });
  }

 private:
  bool openrouter_;
};

}  // namespace

const WireFormat& openai_format() {
  static const OpenaiCompatible format(false);
  return format;
}

const WireFormat& openrouter_format() {
  static const OpenaiCompatible format(true);
  return format;
}

}  // namespace murmel
