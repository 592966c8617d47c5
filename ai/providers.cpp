/*
 * Turns a resolved provider and a chat request into one model call. Command-line kinds go to the
 * CLI runner; the others get an HTTP request from their wire format. The streamed answer is parsed
 * line by line into a StreamState whose text, token counts and error become the result. Every text
 * that may carry service or transport wording is masked here before it reaches the user. Model
 * lists, endpoint defaults and locating the CLI executables live here too.
 */
#include "ai/providers.h"

#include <algorithm>

#include "ai/chatgpt_login.h"
#include "ai/cli_chat.h"
#include "ai/settings.h"
#include "ai/wire_format.h"
#include "common/text.h"
#include "platform/env.h"
#include "platform/names.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace murmel {
namespace {

constexpr std::string_view kOpenaiApiHost = "https://api.openai.com";
constexpr std::size_t kMaxDetailChars = 240;

using wire::kMaxErrorChars;
using wire::text_of;

constexpr std::string_view kMask = "[가림]";
// A shorter secret is too likely to be ordinary text, and masking it would say where it is.
constexpr std::size_t kMinSecretBytes = 6;

// Marks the bytes of `text` that belong to a run of kMinSecretBytes or more bytes that also occurs
// in `secret`: for every end position, the longest run shared with the secret that ends there.
void mark_secret_runs(std::string_view text, std::string_view secret, std::vector<bool>& marked) {
  // previous[j] and current[j] hold the length of the common run ending at the prior or current
  // text byte and at secret byte j - 1. Two rows suffice, so memory is the secret's length plus
  // one and time is text length times secret length.
  std::vector<std::size_t> previous(secret.size() + 1, 0);
  std::vector<std::size_t> current(secret.size() + 1, 0);
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::size_t longest = 0;
    for (std::size_t j = 1; j <= secret.size(); ++j) {
      current[j] = text[i] == secret[j - 1] ? previous[j - 1] + 1 : 0;
      longest = std::max(longest, current[j]);
    }
    // Example: for secret "abcdefgh" and text "xxcdefghyy", the run "cdefgh" is 6 long at the 'h',
    // so text bytes 2 to 7 are marked; a 5-byte run would be left alone.
    if (longest >= kMinSecretBytes) {
      std::fill(marked.begin() + static_cast<std::ptrdiff_t>(i + 1 - longest),
                marked.begin() + static_cast<std::ptrdiff_t>(i + 1), true);
    }
    previous.swap(current);
  }
}

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Every marked run of `text` replaced by one marker; a run that ends or begins inside a character
// takes the whole character, so the result stays valid UTF-8.
std::string replace_marked(std::string_view text, std::vector<bool> marked) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!marked[i]) continue;
    // Walks back from a marked continuation byte until the lead byte of its character is marked;
    // the next line marks the character's remaining continuation bytes forward.
    for (std::size_t k = i; k > 0 && is_continuation(text[k]); --k) marked[k - 1] = true;
    for (std::size_t k = i + 1; k < text.size() && is_continuation(text[k]); ++k) marked[k] = true;
  }
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!marked[i]) {
      out.push_back(text[i]);
    } else if (i == 0 || !marked[i - 1]) {
      out += kMask;
    }
  }
  return out;
}

bool is_cli(ProviderKind kind) {
  return provider_info(kind).has_cli;
}

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

Result<ChatResult> run_http_chat(const std::filesystem::path& data_folder,
                                 const ProviderConfig& provider, const ChatRequest& request,
                                 const DeltaCallback& on_delta, const std::atomic<bool>& cancel) {
  ProviderConfig resolved = provider;
  if (provider.kind == ProviderKind::kChatgpt) {
    // A ChatGPT provider is called with an access token from the stored login in place of a key,
    // and that token is what gets masked.
    MURMEL_ASSIGN_OR_RETURN(resolved.key, chatgpt_access_token(data_folder));
  }
  const std::string& secret = resolved.key;
  MURMEL_ASSIGN_OR_RETURN(HttpRequest http, build_chat_http_request(resolved, request));

  StreamState state;
  state.kind = provider.kind;
  state.secret = secret;
  std::string pending;
  // split_event_lines is handed pending on every chunk, so a line split across network chunks is
  // completed later. Feeding stops at the first event that set an error.
  auto feed = [&](std::string_view bytes) {
    for (const auto& event : split_event_lines(pending, bytes)) {
      apply_stream_event(state, event, on_delta);
      if (state.error) break;
    }
    return !state.error;
  };
  auto sent = send_request(http, feed, cancel);
  if (!sent) return error(mask_secret(sent.error(), secret));
  // A non-2xx status wins over anything parsed from the stream, and its message is built from the
  // response body.
  if (sent->status < 200 || sent->status > 299) {
    return error(
        mask_secret(http_error_message(provider.kind, sent->status, sent->body, secret), secret));
  }
  // A last line without a newline is still in pending; feeding one newline lets it be split out
  // and applied.
  if (!state.error && !pending.empty()) feed("\n");
  const std::string label(provider_label(provider.kind));
  if (state.error) return error(mask_secret(label + ": " + *state.error, secret));
  // An empty answer is accepted only when state.done was set, as it is by [DONE].
  if (state.text.empty() && !state.done) return error(label + ": 빈 응답을 받았습니다.");
  return ChatResult{std::move(state.text), state.input_tokens, state.output_tokens};
}

}  // namespace

std::string openai_api_base() {
  if (auto configured = platform::env_text("MURMEL_OPENAI_API_BASE")) {
    return without_trailing_slashes(std::move(*configured));
  }
  return std::string(kOpenaiApiHost);
}

std::string provider_base(const ProviderConfig& provider) {
  // An endpoint that trims to empty falls back to the catalogue default.
  std::string base(trim_unicode(provider.endpoint));
  if (base.empty()) base = provider_info(provider.kind).default_endpoint;
  return without_trailing_slashes(std::move(base));
}

ChatRequest connection_test_request() {
  ChatRequest request;
  request.system = "You are a connection test. Reply with the single word OK.";
  request.messages.push_back({"user", "Connection test. Reply OK."});
  request.max_tokens = 16;
  request.json = false;
  return request;
}

Result<HttpRequest> build_chat_http_request(const ProviderConfig& provider,
                                            const ChatRequest& request) {
  // Only the command-line kinds have no wire format.
  const WireFormat* format = wire_format(provider.kind);
  if (format == nullptr) return error("CLI 공급자는 HTTP 요청을 만들지 않습니다.");
  const std::string model(trim_unicode(provider.model));
  if (model.empty()) return error("모델을 고르세요.");
  WireChatCall call = format->chat_call(provider, model, request);
  HttpRequest http = json_post_request(std::move(call.url), call.body);
  // Accept is added before the format's own headers.
  http.headers.emplace_back("Accept", "text/event-stream");
  for (auto& header : call.headers) http.headers.push_back(std::move(header));
  return http;
}

void apply_stream_event(StreamState& state, std::string_view event, const DeltaCallback& on_delta) {
  if (event == "[DONE]") {
    state.done = true;
    return;
  }
  const auto parsed = parse_json(event);
  // A line that is not JSON is skipped rather than failing the stream.
  if (!parsed) return;
  const Json& value = *parsed;

  const Json* error_member = json_member(value, "error");
  const Json* error_text =
      error_member == nullptr ? nullptr : json_text_member(*error_member, "message");
  // Errors come as {"error": {"message": ...}} or as a bare string under error. Either form
  // records the text, masked and cut to kMaxErrorChars.
  if (error_text == nullptr && error_member != nullptr && error_member->is_string()) {
    error_text = error_member;
  }
  if (error_text != nullptr) {
    state.error = mask_and_cut(text_of(error_text), {state.secret}, kMaxErrorChars);
    return;
  }

  const Json* type = json_text_member(value, "type");
  const std::string_view type_text = type == nullptr ? "" : std::string_view(text_of(type));
  // Events without an error go to the provider's wire format with their type, or an empty type
  // when absent.
  if (const WireFormat* format = wire_format(state.kind)) {
    format->apply_event(state, value, type_text, on_delta);
  }
}

std::string http_error_message(ProviderKind kind, std::uint16_t status, std::string_view body,
                               std::string_view secret) {
  std::string detail;
  // The detail is taken from error.message, then a string error, then a top-level message, and is
  // masked and cut to 240 characters. A body that is not JSON gives no detail.
  if (const auto parsed = parse_json(body)) {
    const Json* error_member = json_member(*parsed, "error");
    const Json* text =
        error_member == nullptr ? nullptr : json_text_member(*error_member, "message");
    if (text == nullptr && error_member != nullptr && error_member->is_string())
      text = error_member;
    if (text == nullptr) text = json_text_member(*parsed, "message");
    if (text != nullptr) detail = mask_and_cut(text_of(text), {secret}, kMaxDetailChars);
  }
  std::string_view hint;
  switch (status) {
    case 401:
    case 403:
      hint = "키 또는 로그인을 확인하세요.";
      break;
    case 402:
      hint = "크레딧이 부족합니다.";
      break;
    case 404:
      hint = "모델 이름 또는 주소를 확인하세요.";
      break;
    case 429:
      hint = "요청 한도를 넘었습니다. 잠시 후 다시 시도하세요.";
      break;
    default:
      break;
  }
  // Example: status 429 with body {"error":{"message":"Rate limit"}} gives the label, then " 오류
  // HTTP 429: Rate limit", then " — " and the hint.
  std::string message = std::string(provider_label(kind)) + " 오류 HTTP " + std::to_string(status);
  if (!detail.empty()) message += ": " + detail;
  if (!hint.empty()) message += std::string(" — ") + std::string(hint);
  return message;
}

std::string mask_secret(std::string_view text, std::string_view secret) {
  std::string masked(text);
  // Secrets under kMinSecretBytes leave the text unchanged. Each exact occurrence becomes one
  // marker, and the search resumes after the marker so the inserted text is never rescanned.
  if (secret.size() < kMinSecretBytes) return masked;
  for (std::size_t at = 0; (at = masked.find(secret, at)) != std::string::npos;) {
    masked.replace(at, secret.size(), kMask);
    at += kMask.size();
  }
  return masked;
}

std::string mask_and_cut(std::string_view text, std::initializer_list<std::string_view> secrets,
                         std::size_t max_chars) {
  std::string masked(text);
  for (const std::string_view secret : secrets) masked = mask_secret(masked, secret);
  std::string_view kept = take_chars(masked, max_chars);
  // If the character cut falls inside a marker, the partial marker is dropped; rfind finds the
  // last marker that starts at or before the final kept byte.
  if (kept.size() < masked.size() && !kept.empty()) {
    const std::size_t marker = masked.rfind(kMask, kept.size() - 1);
    if (marker != std::string::npos && marker + kMask.size() > kept.size()) {
      kept = kept.substr(0, marker);
    }
  }
  // After exact masking, any remaining run of six or more bytes shared with a secret, such as part
  // of a key, is also replaced.
  std::vector<bool> marked(kept.size(), false);
  for (const std::string_view secret : secrets) {
    if (secret.size() >= kMinSecretBytes) mark_secret_runs(kept, secret, marked);
  }
  return replace_marked(kept, std::move(marked));
}

std::optional<std::filesystem::path> find_cli(ProviderKind kind) {
  if (kind != ProviderKind::kClaudeCli && kind != ProviderKind::kCodexCli) return std::nullopt;
  const bool claude = kind == ProviderKind::kClaudeCli;
  const std::string name = platform::executable_file_name(claude ? "claude" : "codex");
  std::vector<std::filesystem::path> candidates;
  // Candidates are tried in order: every PATH folder first, then the usual install folders. The
  // first executable file wins.
  for (const auto& folder : platform::path_folders()) candidates.push_back(folder / name);
  const auto local = platform::local_app_data();
  if (claude) {
    if (const auto home = platform::home_folder()) {
      candidates.push_back(*home / ".local" / "bin" / name);
    }
    if (local) candidates.push_back(*local / "Programs" / "claude" / name);
  } else if (local) {
    candidates.push_back(*local / "Programs" / "OpenAI" / "Codex" / "bin" / name);
  }
  for (const auto& candidate : candidates) {
    if (platform::is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

Result<Json> list_models(const ProviderConfig& provider, const std::atomic<bool>& cancel) {
  ModelList models;
  const WireFormat* format = wire_format(provider.kind);
  if (format == nullptr) {
    // The command-line tools cannot be asked; these are the names they take.
    if (provider.kind == ProviderKind::kClaudeCli) {
      for (const char* id : {"sonnet", "opus", "haiku"}) {
        models.add(Json{{"id", id}, {"name", std::string("Claude ") + id + " (구독 기본 최신)"}});
      }
    } else {
      models.add(Json{{"id", ""}, {"name", "Codex 기본 모델 (config.toml)"}});
    }
    return std::move(models).take();
  }

  auto answer = get_json_body(format->models_request(provider), cancel);
  // Unreachable and non-2xx answers are reported with provider.key masked; a body that is not JSON
  // gives a format error instead.
  if (!answer) return error(format->models_unreachable(mask_secret(answer.error(), provider.key)));
  if (answer->status < 200 || answer->status > 299) {
    return error(
        mask_secret(http_error_message(provider.kind, answer->status, answer->body, provider.key),
                    provider.key));
  }
  const auto parsed = parse_json(answer->body);
  if (!parsed) return error("모델 목록 형식이 올바르지 않습니다.");
  format->read_models(*parsed, models);
  return std::move(models).take();
}

Result<ChatResult> run_chat(const std::filesystem::path& data_folder,
                            const ProviderConfig& provider, const ChatRequest& request,
                            const DeltaCallback& on_delta, const std::atomic<bool>& cancel) {
  // Kinds flagged has_cli in the catalogue run the local tool; all others go over HTTP.
  if (is_cli(provider.kind)) return run_cli_chat(data_folder, provider, request, on_delta, cancel);
  return run_http_chat(data_folder, provider, request, on_delta, cancel);
}

}  // namespace murmel
