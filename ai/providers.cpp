#include "ai/providers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "ai/chatgpt_login.h"
#include "ai/cli_chat.h"
#include "ai/settings.h"
#include "common/text.h"
#include "platform/env.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace murmel {
namespace {

constexpr std::string_view kOpenaiApiHost = "https://api.openai.com";
constexpr std::string_view kAnthropicVersion = "2023-06-01";
constexpr std::size_t kMaxErrorChars = 300;
constexpr std::size_t kMaxDetailChars = 240;
constexpr std::size_t kMaxModels = 2'000;

const Json* first_element(const Json* value) {
  return value != nullptr && value->is_array() && !value->empty() ? &(*value)[0] : nullptr;
}

const std::string& text_of(const Json* value) {
  return value->get_ref<const std::string&>();
}

// A token count: only a non-negative integer replaces the previous value.
void take_count(const Json* value, std::uint64_t& count) {
  if (value == nullptr || !value->is_number_integer()) return;
  if (value->is_number_unsigned()) {
    count = value->get<std::uint64_t>();
  } else if (value->get<std::int64_t>() >= 0) {
    count = static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
}

constexpr std::string_view kMask = "[가림]";
// A shorter secret is too likely to be ordinary text, and masking it would say where it is.
constexpr std::size_t kMinSecretBytes = 6;

// Marks the bytes of `text` that belong to a run of kMinSecretBytes or more bytes that also occurs
// in `secret`: for every end position, the longest run shared with the secret that ends there.
void mark_secret_runs(std::string_view text, std::string_view secret, std::vector<bool>& marked) {
  std::vector<std::size_t> previous(secret.size() + 1, 0);
  std::vector<std::size_t> current(secret.size() + 1, 0);
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::size_t longest = 0;
    for (std::size_t j = 1; j <= secret.size(); ++j) {
      current[j] = text[i] == secret[j - 1] ? previous[j - 1] + 1 : 0;
      longest = std::max(longest, current[j]);
    }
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

Json message_array(const ChatRequest& request) {
  Json messages = Json::array();
  for (const auto& message : request.messages) {
    messages.push_back(Json{{"role", message.role}, {"content", message.content}});
  }
  return messages;
}

std::string without_suffix(std::string text, std::string_view suffix) {
  if (text.ends_with(suffix)) text.resize(text.size() - suffix.size());
  return text;
}

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

void append_text(StreamState& state, const Json* text, const DeltaCallback& on_delta) {
  if (text == nullptr || !text->is_string()) return;
  const std::string& fragment = text->get_ref<const std::string&>();
  state.text += fragment;
  if (on_delta && !fragment.empty()) on_delta(fragment);
}

// Per million tokens, from a per-token price given as a number or a numeric text.
Json price_per_million(const Json* value) {
  double per_token = NAN;
  if (value != nullptr && value->is_number()) {
    per_token = value->get<double>();
  } else if (value != nullptr && value->is_string()) {
    const std::string& text = value->get_ref<const std::string&>();
    double parsed = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (ec == std::errc() && end == text.data() + text.size()) per_token = parsed;
  }
  const double scaled = std::round(per_token * 1'000'000.0 * 1000.0) / 1000.0;
  if (!std::isfinite(scaled)) return nullptr;
  return scaled;
}

Result<ChatResult> run_http_chat(const std::filesystem::path& data_folder,
                                 const ProviderConfig& provider, const ChatRequest& request,
                                 const DeltaCallback& on_delta, const std::atomic<bool>& cancel) {
  ProviderConfig resolved = provider;
  if (provider.kind == ProviderKind::kChatgpt) {
    MURMEL_ASSIGN_OR_RETURN(resolved.key, chatgpt_access_token(data_folder));
  }
  const std::string& secret = resolved.key;
  MURMEL_ASSIGN_OR_RETURN(HttpRequest http, build_chat_http_request(resolved, request));

  StreamState state;
  state.kind = provider.kind;
  state.secret = secret;
  std::string pending;
  auto feed = [&](std::string_view bytes) {
    for (const auto& event : split_event_lines(pending, bytes)) {
      apply_stream_event(state, event, on_delta);
      if (state.error) break;
    }
    return !state.error;
  };
  auto sent = send_request(http, feed, cancel);
  if (!sent) return error(mask_secret(sent.error(), secret));
  if (sent->status < 200 || sent->status > 299) {
    return error(
        mask_secret(http_error_message(provider.kind, sent->status, sent->body, secret), secret));
  }
  if (!state.error && !pending.empty()) feed("\n");
  const std::string label(provider_label(provider.kind));
  if (state.error) return error(mask_secret(label + ": " + *state.error, secret));
  if (state.text.empty() && !state.done) return error(label + ": 빈 응답을 받았습니다.");
  return ChatResult{std::move(state.text), state.input_tokens, state.output_tokens};
}

HttpRequest get_request(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  request.method = "GET";
  return request;
}

}  // namespace

std::string openai_api_base() {
  if (auto configured = platform::env_text("MURMEL_OPENAI_API_BASE")) {
    return without_trailing_slashes(std::move(*configured));
  }
  return std::string(kOpenaiApiHost);
}

std::string provider_base(const ProviderConfig& provider) {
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
  if (is_cli(provider.kind)) return error("CLI 공급자는 HTTP 요청을 만들지 않습니다.");
  const std::string model(trim_unicode(provider.model));
  if (model.empty()) return error("모델을 고르세요.");
  const std::string base = provider_base(provider);

  std::string url;
  Json body = Json::object();
  std::vector<std::pair<std::string, std::string>> extra;
  switch (provider.kind) {
    case ProviderKind::kClaudeCli:
    case ProviderKind::kCodexCli:
      return error("CLI 공급자는 HTTP 요청을 만들지 않습니다.");
    case ProviderKind::kChatgpt:
      url = openai_api_base() + "/v1/responses";
      extra.emplace_back("Authorization", "Bearer " + provider.key);
      body["model"] = model;
      body["instructions"] = request.system;
      body["input"] = message_array(request);
      body["store"] = false;
      body["stream"] = true;
      break;
    case ProviderKind::kAnthropic:
      url = without_suffix(base, "/v1") + "/v1/messages";
      extra.emplace_back("x-api-key", provider.key);
      extra.emplace_back("anthropic-version", kAnthropicVersion);
      body["model"] = model;
      body["max_tokens"] = request.max_tokens;
      body["system"] = request.system;
      body["messages"] = message_array(request);
      body["stream"] = true;
      break;
    case ProviderKind::kGemini: {
      const std::string name = model.starts_with("models/") ? model.substr(7) : model;
      url = base + "/models/" + name + ":streamGenerateContent?alt=sse";
      extra.emplace_back("x-goog-api-key", provider.key);
      body["systemInstruction"] = Json{{"parts", Json::array({Json{{"text", request.system}}})}};
      Json contents = Json::array();
      for (const auto& message : request.messages) {
        contents.push_back(Json{{"role", message.role == "assistant" ? "model" : "user"},
                                {"parts", Json::array({Json{{"text", message.content}}})}});
      }
      body["contents"] = std::move(contents);
      Json config = Json{{"maxOutputTokens", request.max_tokens}};
      if (request.json) config["responseMimeType"] = "application/json";
      body["generationConfig"] = std::move(config);
      break;
    }
    case ProviderKind::kOpenai:
    case ProviderKind::kOpenrouter:
    case ProviderKind::kOllama: {
      url = base +
            (provider.kind == ProviderKind::kOllama ? "/v1/chat/completions" : "/chat/completions");
      if (!provider.key.empty()) extra.emplace_back("Authorization", "Bearer " + provider.key);
      if (provider.kind == ProviderKind::kOpenrouter) {
        extra.emplace_back("HTTP-Referer", kProductPage);
        extra.emplace_back("X-Title", "Murmel");
      }
      body["model"] = model;
      Json messages = Json::array({Json{{"role", "system"}, {"content", request.system}}});
      for (auto& message : message_array(request)) messages.push_back(std::move(message));
      body["messages"] = std::move(messages);
      body["stream"] = true;
      body["stream_options"] = Json{{"include_usage", true}};
      body[provider.kind == ProviderKind::kOpenai ? "max_completion_tokens" : "max_tokens"] =
          request.max_tokens;
      if (request.json) body["response_format"] = Json{{"type", "json_object"}};
      break;
    }
  }
  HttpRequest http = json_post_request(std::move(url), body);
  http.headers.emplace_back("Accept", "text/event-stream");
  for (auto& header : extra) http.headers.push_back(std::move(header));
  return http;
}

void apply_stream_event(StreamState& state, std::string_view event, const DeltaCallback& on_delta) {
  if (event == "[DONE]") {
    state.done = true;
    return;
  }
  const auto parsed = parse_json(event);
  if (!parsed) return;
  const Json& value = *parsed;

  const Json* error_member = json_member(value, "error");
  const Json* error_text =
      error_member == nullptr ? nullptr : json_text_member(*error_member, "message");
  if (error_text == nullptr && error_member != nullptr && error_member->is_string()) {
    error_text = error_member;
  }
  if (error_text != nullptr) {
    state.error = mask_and_cut(text_of(error_text), {state.secret}, kMaxErrorChars);
    return;
  }

  const Json* type = json_text_member(value, "type");
  const std::string_view type_text = type == nullptr ? "" : std::string_view(text_of(type));
  switch (state.kind) {
    case ProviderKind::kChatgpt:
      if (type_text == "response.output_text.delta") {
        append_text(state, json_member(value, "delta"), on_delta);
      } else if (type_text == "response.completed") {
        state.done = true;
        const Json* response = json_member(value, "response");
        const Json* usage = response == nullptr ? nullptr : json_member(*response, "usage");
        if (usage != nullptr) {
          take_count(json_member(*usage, "input_tokens"), state.input_tokens);
          take_count(json_member(*usage, "output_tokens"), state.output_tokens);
        }
      } else if (type_text == "error" || type_text == "response.failed" ||
                 type_text == "response.incomplete") {
        const Json* response = json_member(value, "response");
        const Json* nested = response == nullptr ? nullptr : json_member(*response, "error");
        const Json* message = nested == nullptr ? nullptr : json_text_member(*nested, "message");
        if (message == nullptr) message = json_text_member(value, "message");
        state.error = message != nullptr
                          ? mask_and_cut(text_of(message), {state.secret}, kMaxErrorChars)
                          : std::string("응답이 중간에 끝났습니다.");
      }
      break;
    case ProviderKind::kAnthropic:
      if (type_text == "content_block_delta") {
        const Json* delta = json_member(value, "delta");
        if (delta != nullptr) append_text(state, json_member(*delta, "text"), on_delta);
      } else if (type_text == "message_start") {
        const Json* message = json_member(value, "message");
        const Json* usage = message == nullptr ? nullptr : json_member(*message, "usage");
        if (usage != nullptr) take_count(json_member(*usage, "input_tokens"), state.input_tokens);
      } else if (type_text == "message_delta") {
        const Json* usage = json_member(value, "usage");
        if (usage != nullptr) take_count(json_member(*usage, "output_tokens"), state.output_tokens);
      } else if (type_text == "message_stop") {
        state.done = true;
      }
      break;
    case ProviderKind::kGemini: {
      const Json* candidate = first_element(json_member(value, "candidates"));
      const Json* content = candidate == nullptr ? nullptr : json_member(*candidate, "content");
      const Json* parts = content == nullptr ? nullptr : json_member(*content, "parts");
      if (parts != nullptr && parts->is_array()) {
        for (const Json& part : *parts) {
          const Json* thought = json_member(part, "thought");
          if (thought != nullptr && *thought == true) continue;
          append_text(state, json_member(part, "text"), on_delta);
        }
      }
      if (const Json* usage = json_member(value, "usageMetadata")) {
        take_count(json_member(*usage, "promptTokenCount"), state.input_tokens);
        take_count(json_member(*usage, "candidatesTokenCount"), state.output_tokens);
      }
      if (candidate != nullptr && json_text_member(*candidate, "finishReason") != nullptr) {
        state.done = true;
      }
      break;
    }
    case ProviderKind::kOpenai:
    case ProviderKind::kOpenrouter:
    case ProviderKind::kOllama: {
      const Json* choice = first_element(json_member(value, "choices"));
      const Json* delta = choice == nullptr ? nullptr : json_member(*choice, "delta");
      if (delta != nullptr) append_text(state, json_member(*delta, "content"), on_delta);
      if (choice != nullptr && json_text_member(*choice, "finish_reason") != nullptr)
        state.done = true;
      if (const Json* usage = json_member(value, "usage")) {
        take_count(json_member(*usage, "prompt_tokens"), state.input_tokens);
        take_count(json_member(*usage, "completion_tokens"), state.output_tokens);
      }
      break;
    }
    case ProviderKind::kClaudeCli:
    case ProviderKind::kCodexCli:
      break;
  }
}

std::string http_error_message(ProviderKind kind, std::uint16_t status, std::string_view body,
                               std::string_view secret) {
  std::string detail;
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
  std::string message = std::string(provider_label(kind)) + " 오류 HTTP " + std::to_string(status);
  if (!detail.empty()) message += ": " + detail;
  if (!hint.empty()) message += std::string(" — ") + std::string(hint);
  return message;
}

std::string mask_secret(std::string_view text, std::string_view secret) {
  std::string masked(text);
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
  if (kept.size() < masked.size() && !kept.empty()) {
    const std::size_t marker = masked.rfind(kMask, kept.size() - 1);
    if (marker != std::string::npos && marker + kMask.size() > kept.size()) {
      kept = kept.substr(0, marker);
    }
  }
  std::vector<bool> marked(kept.size(), false);
  for (const std::string_view secret : secrets) {
    if (secret.size() >= kMinSecretBytes) mark_secret_runs(kept, secret, marked);
  }
  return replace_marked(kept, std::move(marked));
}

std::optional<std::filesystem::path> find_cli(ProviderKind kind) {
  if (kind != ProviderKind::kClaudeCli && kind != ProviderKind::kCodexCli) return std::nullopt;
  const bool claude = kind == ProviderKind::kClaudeCli;
  const std::string name = claude ? "claude" : "codex";
  std::vector<std::filesystem::path> candidates;
  for (const auto& folder : platform::path_folders()) candidates.push_back(folder / name);
  const auto local = platform::local_app_data();
  if (claude) {
    if (const auto home = platform::env_text("HOME")) {
      candidates.push_back(std::filesystem::path(*home) / ".local" / "bin" / "claude");
    }
    if (local) candidates.push_back(*local / "Programs" / "claude" / "claude");
  } else if (local) {
    candidates.push_back(*local / "Programs" / "OpenAI" / "Codex" / "bin" / "codex");
  }
  for (const auto& candidate : candidates) {
    if (platform::is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

Result<Json> list_models(const ProviderConfig& provider, const std::atomic<bool>& cancel) {
  Json models = Json::array();
  auto add = [&](Json entry) {
    if (models.size() < kMaxModels && entry["id"].is_string()) models.push_back(std::move(entry));
  };
  const std::string base = provider_base(provider);
  HttpRequest request;
  switch (provider.kind) {
    case ProviderKind::kClaudeCli:
      for (const char* id : {"sonnet", "opus", "haiku"}) {
        add(Json{{"id", id}, {"name", std::string("Claude ") + id + " (구독 기본 최신)"}});
      }
      return models;
    case ProviderKind::kCodexCli:
      add(Json{{"id", ""}, {"name", "Codex 기본 모델 (config.toml)"}});
      return models;
    case ProviderKind::kChatgpt:
      request = get_request(openai_api_base() + "/v1/models");
      request.headers.emplace_back("Authorization", "Bearer " + provider.key);
      break;
    case ProviderKind::kOpenrouter:
      request = get_request(base + "/models");
      break;
    case ProviderKind::kAnthropic:
      request = get_request(without_suffix(base, "/v1") + "/v1/models?limit=100");
      request.headers.emplace_back("x-api-key", provider.key);
      request.headers.emplace_back("anthropic-version", kAnthropicVersion);
      break;
    case ProviderKind::kOpenai:
      request = get_request(base + "/models");
      request.headers.emplace_back("Authorization", "Bearer " + provider.key);
      break;
    case ProviderKind::kGemini:
      request = get_request(base + "/models?pageSize=200");
      request.headers.emplace_back("x-goog-api-key", provider.key);
      break;
    case ProviderKind::kOllama:
      request = get_request(base + "/api/tags");
      break;
  }

  auto answer = get_json_body(request, cancel);
  if (!answer) {
    if (provider.kind == ProviderKind::kOllama) {
      return error("Ollama에 연결하지 못했습니다. Ollama가 실행 중인지 확인하세요. (" +
                   mask_secret(answer.error(), provider.key) + ")");
    }
    return error(mask_secret(answer.error(), provider.key));
  }
  if (answer->status < 200 || answer->status > 299) {
    return error(
        mask_secret(http_error_message(provider.kind, answer->status, answer->body, provider.key),
                    provider.key));
  }
  const auto parsed = parse_json(answer->body);
  if (!parsed) return error("모델 목록 형식이 올바르지 않습니다.");
  const Json& value = *parsed;
  auto each = [&](std::string_view list, auto&& take) {
    const Json* items = json_member(value, list);
    if (items == nullptr || !items->is_array()) return;
    for (const Json& item : *items) take(item);
  };
  auto value_or_null = [](const Json* found) { return found != nullptr ? *found : Json(nullptr); };

  switch (provider.kind) {
    case ProviderKind::kClaudeCli:
    case ProviderKind::kCodexCli:
      break;
    case ProviderKind::kChatgpt:
      each("models", [&](const Json& item) {
        const Json* visibility = json_member(item, "visibility");
        if (visibility != nullptr && *visibility == "hide") return;
        const Json slug = value_or_null(json_member(item, "slug"));
        add(Json{{"id", slug}, {"name", slug}});
      });
      if (models.empty()) {
        each("data", [&](const Json& item) {
          const Json id = value_or_null(json_member(item, "id"));
          add(Json{{"id", id}, {"name", id}});
        });
      }
      break;
    case ProviderKind::kOpenrouter:
      each("data", [&](const Json& item) {
        const Json* pricing = json_member(item, "pricing");
        add(Json{
            {"id", value_or_null(json_member(item, "id"))},
            {"name", value_or_null(json_member(item, "name"))},
            {"context", value_or_null(json_member(item, "context_length"))},
            {"price_in", price_per_million(pricing ? json_member(*pricing, "prompt") : nullptr)},
            {"price_out",
             price_per_million(pricing ? json_member(*pricing, "completion") : nullptr)}});
      });
      break;
    case ProviderKind::kAnthropic:
      each("data", [&](const Json& item) {
        const Json id = value_or_null(json_member(item, "id"));
        const Json* display = json_text_member(item, "display_name");
        add(Json{{"id", id}, {"name", display != nullptr ? *display : id}});
      });
      break;
    case ProviderKind::kOpenai:
      each("data", [&](const Json& item) {
        const Json* id = json_text_member(item, "id");
        if (id == nullptr) return;
        const std::string& text = text_of(id);
        if (text.starts_with("gpt") || text.starts_with("o")) add(Json{{"id", *id}, {"name", *id}});
      });
      break;
    case ProviderKind::kGemini:
      each("models", [&](const Json& item) {
        const Json* methods = json_member(item, "supportedGenerationMethods");
        if (methods == nullptr || !methods->is_array()) return;
        bool generates = false;
        for (const Json& method : *methods) generates = generates || method == "generateContent";
        if (!generates) return;
        const Json* name = json_text_member(item, "name");
        if (name == nullptr) return;
        const std::string& text = text_of(name);
        add(Json{{"id", text.starts_with("models/") ? text.substr(7) : text},
                 {"name", value_or_null(json_member(item, "displayName"))},
                 {"context", value_or_null(json_member(item, "inputTokenLimit"))}});
      });
      break;
    case ProviderKind::kOllama:
      each("models", [&](const Json& item) {
        const Json name = value_or_null(json_member(item, "name"));
        add(Json{{"id", name}, {"name", name}});
      });
      break;
  }
  return models;
}

Result<ChatResult> run_chat(const std::filesystem::path& data_folder,
                            const ProviderConfig& provider, const ChatRequest& request,
                            const DeltaCallback& on_delta, const std::atomic<bool>& cancel) {
  if (is_cli(provider.kind)) return run_cli_chat(data_folder, provider, request, on_delta, cancel);
  return run_http_chat(data_folder, provider, request, on_delta, cancel);
}

}  // namespace murmel
