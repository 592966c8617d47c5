#pragma once
// Provider adapters: one model call or one model list, whatever service answers it. run_chat
// itself is declared in ai/provider.h.
//
// Wire formats: OpenAI-style chat completions (openai, openrouter, ollama), Anthropic messages,
// Gemini streamGenerateContent (server-sent events), the OpenAI Responses API (chatgpt), and the
// JSON lines of the Claude Code and Codex command-line tools.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ai/provider.h"
#include "ai/transport.h"
#include "common/json.h"
#include "common/result.h"

namespace murmel {

// The address sent to OpenRouter as HTTP-Referer: the product's public page.
inline constexpr std::string_view kProductPage = "https://murmel.app";

// The OpenAI API base of the chatgpt kind (no trailing '/'): MURMEL_OPENAI_API_BASE when set and
// not empty (tests point it at a loopback mock), else the public API host.
std::string openai_api_base();

// The catalogue's default endpoint, or the configured one; trailing '/' removed. Empty for the
// kinds without an address.
std::string provider_base(const ProviderConfig& provider);

// The request of the connection test: a short prompt that any model answers with "OK".
ChatRequest connection_test_request();

// The HTTP request of one chat call. Errors: "모델을 고르세요." (no model), "CLI 공급자는 HTTP
// 요청을 만들지 않습니다." (a command-line kind).
Result<HttpRequest> build_chat_http_request(const ProviderConfig& provider,
                                            const ChatRequest& request);

// What one streamed HTTP call has gathered so far.
struct StreamState {
  ProviderKind kind = ProviderKind::kOpenai;
  std::string text;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<std::string> error;  // set: stop reading
  bool done = false;                 // the service marked the answer complete
};

// Applies one event text (from split_event_lines) of the kind's stream; appended text also goes to
// `on_delta` (which may be empty).
void apply_stream_event(StreamState& state, std::string_view event, const DeltaCallback& on_delta);

// The message for a non-2xx answer: "<label> 오류 HTTP <status>[: <detail>][ — <hint>]".
std::string http_error_message(ProviderKind kind, std::uint16_t status, std::string_view body);

// `text` with every occurrence of `secret` replaced by "[가림]", when the secret is at least 6
// bytes long; shorter secrets are left alone.
std::string mask_secret(std::string_view text, std::string_view secret);

// The command-line tool's executable for claude_cli or codex_cli: the first executable file among
// PATH's folders, then the tool's usual install places; nullopt when none (and for other kinds).
std::optional<std::filesystem::path> find_cli(ProviderKind kind);

// The models the provider offers: an array of {"id", "name"[, "context", "price_in",
// "price_out"]} (at most 2,000). For chatgpt the key is the access token.
Result<Json> list_models(const ProviderConfig& provider, const std::atomic<bool>& cancel);

}  // namespace murmel
