#pragma once
// Provider calls: one model call or one model list, whatever service answers it. run_chat
// itself is declared in ai/provider.h.
//
// What differs between the HTTP services lives in one adapter per wire format (ai/wire_format.h:
// chat completions, Ollama, Anthropic messages, Gemini, the Responses API of chatgpt); the JSON
// lines of the Claude Code and Codex command-line tools are read by ai/cli_chat.h. This file keeps
// what they share: refusals, error events and HTTP error texts, masking, the streaming loop.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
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
  std::string secret;  // the call's key or token: masked in an error text before it is cut
  std::string text;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<std::string> error;  // set: stop reading
  bool done = false;                 // the service marked the answer complete
};

// Applies one event text (from split_event_lines) of the kind's stream; appended text also goes to
// `on_delta` (which may be empty).
void apply_stream_event(StreamState& state, std::string_view event, const DeltaCallback& on_delta);

// The message for a non-2xx answer: "<label> 오류 HTTP <status>[: <detail>][ — <hint>]". The
// detail is the service's own text, masked (mask_and_cut) with `secret` before it is cut.
std::string http_error_message(ProviderKind kind, std::uint16_t status, std::string_view body,
                               std::string_view secret = {});

// `text` with every occurrence of `secret` replaced by "[가림]", when the secret is at least 6
// bytes long; shorter secrets are left alone.
std::string mask_secret(std::string_view text, std::string_view secret);

// A service's text made fit to show: every secret masked in the whole text, then cut to its first
// `max_chars` characters. What the cut keeps then holds no run of 6 bytes or more that also occurs
// in a secret (a key the service had shortened, or one of which only a part came back), each such
// run masked as well; and a marker the cut would split is left out whole rather than shown in
// part. Secrets shorter than 6 bytes are left alone, as by mask_secret.
std::string mask_and_cut(std::string_view text, std::initializer_list<std::string_view> secrets,
                         std::size_t max_chars);

// The command-line tool's executable for claude_cli or codex_cli: the first executable file among
// PATH's folders, then the tool's usual install places; nullopt when none (and for other kinds).
std::optional<std::filesystem::path> find_cli(ProviderKind kind);

// The models the provider offers: an array of {"id", "name"[, "context", "price_in",
// "price_out"]} (at most 2,000). For chatgpt the key is the access token.
Result<Json> list_models(const ProviderConfig& provider, const std::atomic<bool>& cancel);

}  // namespace murmel
