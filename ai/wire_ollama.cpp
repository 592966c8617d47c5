// Ollama: chat completions under /v1 for the chat, its own /api/tags for the installed models.
#include "ai/wire_format.h"

namespace murmel {
namespace {

using namespace wire;

class Ollama final : public WireFormat {
 public:
  WireChatCall chat_call(const ProviderConfig& provider, const std::string& model,
                         const ChatRequest& request) const override {
    return chat_completions_call(provider_base(provider) + "/v1/chat/completions", provider, model,
                                 request, "max_tokens");
  }

  void apply_event(StreamState& state, const Json& event, std::string_view,
                   const DeltaCallback& on_delta) const override {
    apply_chat_completions_event(state, event, on_delta);
  }

  HttpRequest models_request(const ProviderConfig& provider) const override {
    return get_request(provider_base(provider) + "/api/tags");
  }

  void read_models(const Json& answer, ModelList& models) const override {
    for_each_item(answer, "models", [&](const Json& item) {
      const Json name = value_or_null(json_member(item, "name"));
      models.add(Json{{"id", name}, {"name", name}});
    });
  }

  // The usual cause is a server that is not running, which the user can fix at once.
  std::string models_unreachable(std::string detail) const override {
    return "Ollama에 연결하지 못했습니다. Ollama가 실행 중인지 확인하세요. (" + detail + ")";
  }
};

}  // namespace

const WireFormat& ollama_format() {
  static const Ollama format;
  return format;
}

}  // namespace murmel
