#include "ai/chatgpt_login.h"

#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "ai/providers.h"
#include "ai/settings.h"
#include "ai/transport.h"
#include "common/hash.h"
#include "common/hex.h"
#include "common/loopback.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/tcp.h"

namespace murmel {
namespace {

constexpr std::string_view kRecordFile = "chatgpt.dpapi";
constexpr std::string_view kHostIdFile = "host-id.txt";
constexpr std::string_view kPublicAuthBase = "https://auth.openai.com";
// Defined by the authorization server for agents without a registration of their own; the
// environment may name others (see the header).
constexpr std::string_view kPreRegistrationClientId = "agent_host_preregist";
constexpr std::string_view kRegistrationPrefix = "app_reg";
constexpr std::string_view kScope =
    "openid profile email offline_access resource.invoke chatgpt.tokens.use.direct";
constexpr std::string_view kDirectUseScope = "chatgpt.tokens.use.direct";
constexpr std::string_view kAgentName = "Murmel";
constexpr std::string_view kRandomFailed = "보안 난수를 만들지 못했습니다.";
// An access token this close to its expiry is renewed first: the call could outlive it.
constexpr std::int64_t kExpiryMarginSeconds = 90;
constexpr std::int64_t kMaxTokenLifetime = 86'400;
constexpr std::int64_t kDefaultTokenLifetime = 3'600;
constexpr std::int64_t kIdTokenLeewaySeconds = 60;
constexpr auto kLoginWait = std::chrono::seconds(300);
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr int kCallbackReadMs = 3'000;
constexpr std::size_t kCallbackReadBytes = 8'192;

std::string env_or(std::string_view name, std::string_view fallback) {
  return platform::env_text(name).value_or(std::string(fallback));
}

std::int64_t now_unix() {
  return static_cast<std::int64_t>(std::floor(unix_seconds(now())));
}

bool is_text(const Json* value) {
  return value != nullptr && value->is_string();
}

std::string text_of(const Json* value) {
  return is_text(value) ? value->get<std::string>() : std::string();
}

// A JSON integer that is not negative, as a number of seconds.
std::optional<std::int64_t> non_negative_integer(const Json* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(INT64_MAX)) return INT64_MAX;
    return static_cast<std::int64_t>(n);
  }
  const auto n = value->get<std::int64_t>();
  if (n < 0) return std::nullopt;
  return n;
}

Status random_bytes(unsigned char* out, int count) {
  if (RAND_bytes(out, count) != 1) return error(std::string(kRandomFailed));
  return {};
}

// Either base64 alphabet, '=' at the end ignored; nullopt for anything else.
std::optional<std::string> base64_decode_any(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z') {
      value = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      value = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      value = c - '0' + 52;
    } else if (c == '+' || c == '-') {
      value = 62;
    } else if (c == '/' || c == '_') {
      value = 63;
    } else {
      return std::nullopt;
    }
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  // A single character left over cannot hold a byte.
  if (count >= 6) return std::nullopt;
  return out;
}

// ---- the login state of this process ----

struct LoginState {
  std::string status;  // "waiting", "ok" or "error"
  std::string message;
  std::shared_ptr<std::atomic<bool>> cancel;
};

std::mutex& login_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<LoginState>& login_state() {
  static std::optional<LoginState> state;
  return state;
}

// Records a listener's outcome, only in the state of its own sign-in: a sign-in that a newer one
// replaced must not overwrite the newer one's "waiting".
void finish_login(const std::shared_ptr<std::atomic<bool>>& cancel,
                  const Result<std::string>& outcome) {
  std::lock_guard lock(login_mutex());
  auto& state = login_state();
  if (!state || state->cancel != cancel) return;
  state->status = outcome ? "ok" : "error";
  state->message = outcome ? *outcome : outcome.error();
}

// ---- the token endpoint ----

Result<Json> token_request(const std::vector<std::pair<std::string, std::string>>& form) {
  HttpRequest request;
  request.url = chatgpt_auth_base() + "/api/accounts/oauth/token";
  request.method = "POST";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  std::string body;
  for (const auto& [name, value] : form) {
    if (!body.empty()) body += '&';
    body += percent_encode(name) + "=" + percent_encode(value);
  }
  request.body = std::move(body);
  const std::atomic<bool> never{false};
  MURMEL_ASSIGN_OR_RETURN(HttpResult answer, get_json_body(request, never));
  Json parsed = parse_json(answer.body).value_or(Json(nullptr));
  if (answer.status < 200 || answer.status > 299) {
    std::string detail = text_of(json_member(parsed, "error_description"));
    if (!is_text(json_member(parsed, "error_description")))
      detail = text_of(json_member(parsed, "error"));
    // The server may quote what it refused; the code, the verifier and a refresh token are
    // secrets as much as a key.
    for (const auto& [name, value] : form) {
      if (name == "code" || name == "code_verifier" || name == "refresh_token")
        detail = mask_secret(detail, value);
    }
    return error("ChatGPT 인증 서버 오류 HTTP " + std::to_string(answer.status) + " " + detail);
  }
  return parsed;
}

// ---- the listener ----

struct ListenerContext {
  platform::Socket socket;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::string state;
  std::string nonce;
  std::string verifier;
  std::string redirect_uri;
  std::optional<std::string> client_id;
  std::string host_id;
  std::filesystem::path data_folder;
};

void answer_and_close(platform::Socket& connection, std::string_view bytes) {
  const std::string_view pieces[] = {bytes};
  (void)platform::write_all(connection, pieces, kCallbackReadMs);
  connection = platform::Socket();
}

std::string text_answer(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

constexpr std::string_view kNotFoundAnswer =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The request target: the second white-space-separated word of the request's first bytes.
std::string_view request_target(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  while (i < text.size() && !is_space(text[i])) ++i;
  while (i < text.size() && is_space(text[i])) ++i;
  const std::size_t start = i;
  while (i < text.size() && !is_space(text[i])) ++i;
  return text.substr(start, i - start);
}

// The sign-in after a valid callback: code exchange, ID token, record.
Result<std::string> complete_login(const ListenerContext& context, const LoginCallback& callback) {
  MURMEL_ASSIGN_OR_RETURN(Json answer, token_request({{"grant_type", "authorization_code"},
                                                      {"client_id", callback.client_id},
                                                      {"code", callback.code},
                                                      {"code_verifier", context.verifier},
                                                      {"redirect_uri", context.redirect_uri},
                                                      {"resource", chatgpt_resource()}}));
  const Json* id_token = json_member(answer, "id_token");
  if (!is_text(id_token)) return error("ID 토큰이 없습니다.");
  MURMEL_ASSIGN_OR_RETURN(
      Json claims,
      check_id_token(id_token->get<std::string>(), callback.client_id, context.nonce, now_unix()));
  const Json* email = json_member(claims, "email");
  Json record = Json::object();
  record["client_id"] = callback.client_id;
  record["subject"] = claims["sub"];
  record["email"] = is_text(email) ? *email : Json(nullptr);
  record["host_id"] = context.host_id;
  MURMEL_RETURN_IF_ERROR(apply_token_answer(record, answer, now_unix()));
  MURMEL_RETURN_IF_ERROR(store_chatgpt_record(context.data_folder, record));
  return (is_text(email) ? email->get<std::string>() : std::string("ChatGPT 계정")) + " 로그인됨";
}

Result<std::string> listen_for_callback(ListenerContext& context) {
  const TimePoint start = now();
  std::vector<char> buffer(kCallbackReadBytes);
  while (true) {
    if (context.cancel->load()) return error("로그인을 취소했습니다.");
    if (now() - start > kLoginWait) return error("로그인 대기 시간(5분)이 지났습니다.");
    platform::Accepted accepted;
    switch (platform::accept_connection(context.socket, accepted)) {
      case platform::AcceptOutcome::kAccepted:
        break;
      case platform::AcceptOutcome::kNoneWaiting:
        std::this_thread::sleep_for(kAcceptPause);
        continue;
      case platform::AcceptOutcome::kFailed:
        // That one client gave up before it was taken; the browser's callback may still come.
        continue;
      case platform::AcceptOutcome::kOutOfHandles:
        return error("로그인 콜백을 받지 못했습니다.");
    }
    platform::Socket& connection = accepted.socket;
    if (!is_sign_in_peer(accepted.peer)) continue;  // closed without a word
    std::size_t got = 0;
    if (platform::wait_readable(connection, kCallbackReadMs)) {
      const auto read = platform::read_some(connection, buffer);
      if (read.kind == platform::IoResult::Kind::kData) got = read.bytes;
    }
    const std::string text = decode_utf8_lossy(std::string_view(buffer.data(), got));
    const std::string_view target = request_target(text);
    if (!target.starts_with("/auth/callback?")) {
      answer_and_close(connection, kNotFoundAnswer);
      continue;
    }
    auto callback = validate_login_callback(target, context.state, context.client_id);
    answer_and_close(
        connection,
        text_answer(callback ? "Murmel: 로그인 확인 중입니다. 앱으로 돌아가세요."
                             : "Murmel: 이 로그인 응답은 거절했습니다. 앱에서 다시 시도하세요."));
    if (!callback) return error(callback.error());
    return complete_login(context, *callback);
  }
}

std::string authorization_url(std::string_view client_id, std::string_view host_id,
                              std::string_view redirect_uri, std::string_view state,
                              std::string_view nonce, std::string_view challenge,
                              const std::optional<std::string>& id_token_hint) {
  const std::pair<std::string_view, std::string_view> parameters[] = {
      {"client_id", client_id},
      {"ext_agent_host_id", host_id},
      {"response_type", "code"},
      {"redirect_uri", redirect_uri},
      {"scope", kScope},
      {"resource", ""},  // filled below: it is computed
      {"state", state},
      {"nonce", nonce},
      {"code_challenge_method", "S256"},
      {"code_challenge", challenge},
      {id_token_hint ? "id_token_hint" : "agent_name_hint",
       id_token_hint ? std::string_view(*id_token_hint) : kAgentName},
  };
  const std::string resource = chatgpt_resource();
  std::string url = chatgpt_auth_base() + "/api/accounts/authorize?";
  bool first = true;
  for (const auto& [name, value] : parameters) {
    if (!first) url += '&';
    first = false;
    url += std::string(name) + "=" +
           percent_encode(name == "resource" ? std::string_view(resource) : value);
  }
  return url;
}

}  // namespace

bool is_sign_in_peer(std::string_view peer) {
  return is_loopback_peer(peer);
}

std::string chatgpt_auth_base() {
  std::string base = env_or("MURMEL_OPENAI_AUTH_BASE", kPublicAuthBase);
  while (base.ends_with('/')) base.pop_back();
  return base;
}

std::string chatgpt_resource() {
  return openai_api_base() + "/v1";
}

std::string chatgpt_pre_registration_client_id() {
  return env_or("MURMEL_OPENAI_CLIENT_ID", kPreRegistrationClientId);
}

std::string chatgpt_registration_prefix() {
  return env_or("MURMEL_OPENAI_REG_PREFIX", kRegistrationPrefix);
}

Result<std::string> random_token() {
  unsigned char bytes[32];
  MURMEL_RETURN_IF_ERROR(random_bytes(bytes, sizeof bytes));
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      const char byte = static_cast<char>(c);
      out.push_back('%');
      out += hex_encode(std::string_view(&byte, 1), HexCase::kUpper);
    }
  }
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : bytes) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(kAlphabet[(bits >> count) & 0x3F]);
    }
  }
  if (count > 0) out.push_back(kAlphabet[(bits << (6 - count)) & 0x3F]);
  return out;
}

Result<std::string> read_host_id(const std::filesystem::path& data_folder) {
  const auto folder = ai_folder(data_folder);
  (void)platform::create_private_folders(folder);
  const auto path = folder / kHostIdFile;
  if (auto text = platform::read_file(path);
      text && text->size() == 45 && text->starts_with("urn:uuid:")) {
    return *text;
  }
  unsigned char bytes[16];
  MURMEL_RETURN_IF_ERROR(random_bytes(bytes, sizeof bytes));
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  const std::string hex =
      hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  const std::string id = "urn:uuid:" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" +
                         hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" + hex.substr(20);
  MURMEL_RETURN_IF_ERROR(platform::write_file_atomic(path, id));
  return id;
}

Result<Json> start_chatgpt_login(const std::filesystem::path& data_folder) {
  MURMEL_ASSIGN_OR_RETURN(std::string host_id, read_host_id(data_folder));

  std::optional<std::string> client_id;
  std::optional<std::string> id_token_hint;
  if (const auto record = load_chatgpt_record(data_folder)) {
    const std::string stored = text_of(json_member(*record, "client_id"));
    if (stored.size() >= 7 && stored.starts_with(chatgpt_registration_prefix())) {
      client_id = stored;
      if (const Json* hint = json_member(*record, "id_token"); is_text(hint))
        id_token_hint = hint->get<std::string>();
    }
  }

  auto listener = platform::listen_loopback(0);
  if (!listener) return error("로그인 수신 포트를 열지 못했습니다.");
  const std::uint16_t port = platform::local_port(*listener);
  if (port == 0) return error("로그인 수신 포트를 열지 못했습니다.");
  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(port) + "/auth/callback";

  MURMEL_ASSIGN_OR_RETURN(std::string state, random_token());
  MURMEL_ASSIGN_OR_RETURN(std::string nonce, random_token());
  MURMEL_ASSIGN_OR_RETURN(std::string verifier, random_token());
  const Sha256Digest digest = Sha256Hasher().digest(verifier);
  const std::string challenge = base64url_encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  const std::string url =
      authorization_url(client_id.value_or(chatgpt_pre_registration_client_id()), host_id,
                        redirect_uri, state, nonce, challenge, id_token_hint);

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(login_mutex());
    auto& present = login_state();
    if (present) present->cancel->store(true);
    present = LoginState{"waiting", "브라우저에서 로그인하세요.", cancel};
  }

  auto context = std::make_shared<ListenerContext>(ListenerContext{
      .socket = std::move(*listener),
      .cancel = cancel,
      .state = std::move(state),
      .nonce = std::move(nonce),
      .verifier = std::move(verifier),
      .redirect_uri = redirect_uri,
      .client_id = client_id,
      .host_id = host_id,
      .data_folder = data_folder,
  });
  std::thread([context] {
    const auto outcome = listen_for_callback(*context);
    context->socket = platform::Socket();
    finish_login(context->cancel, outcome);
  }).detach();

  if (!platform::start_detached({"xdg-open", url}))
    return error("시스템 브라우저를 열지 못했습니다.");
  return Json{{"ok", true}, {"status", "waiting"}};
}

void cancel_chatgpt_login() {
  std::lock_guard lock(login_mutex());
  if (auto& state = login_state()) state->cancel->store(true);
}

std::optional<Json> load_chatgpt_record(const std::filesystem::path& data_folder) {
  auto sealed = platform::read_file(ai_folder(data_folder) / kRecordFile);
  if (!sealed) return std::nullopt;
  auto text = unseal_secret(*sealed);
  if (!text) return std::nullopt;
  return parse_json(*text);
}

Status store_chatgpt_record(const std::filesystem::path& data_folder, const Json& record) {
  MURMEL_ASSIGN_OR_RETURN(std::string sealed, seal_secret(dump_compact(record)));
  const auto folder = ai_folder(data_folder);
  MURMEL_RETURN_IF_ERROR(platform::create_private_folders(folder));
  return platform::write_file_atomic(folder / kRecordFile, sealed);
}

Json chatgpt_summary(const std::filesystem::path& data_folder) {
  const auto record = load_chatgpt_record(data_folder);
  const Json* email = record ? json_member(*record, "email") : nullptr;
  Json summary = Json::object();
  summary["connected"] = record && (is_text(json_member(*record, "refresh_token")) ||
                                    is_text(json_member(*record, "access_token")));
  summary["email"] = is_text(email) ? *email : Json(nullptr);
  std::lock_guard lock(login_mutex());
  if (const auto& state = login_state()) {
    summary["login"] = Json{{"status", state->status}, {"message", state->message}};
  } else {
    summary["login"] = Json{{"status", "idle"}};
  }
  return summary;
}

Result<std::string> chatgpt_access_token(const std::filesystem::path& data_folder) {
  auto loaded = load_chatgpt_record(data_folder);
  if (!loaded) return error("ChatGPT 계정 로그인이 필요합니다.");
  Json record = loaded->is_object() ? std::move(*loaded) : Json::object();
  const std::int64_t now_seconds = now_unix();
  const auto expires = non_negative_integer(json_member(record, "expires_at"));
  const Json* token = json_member(record, "access_token");
  if (expires && now_seconds + kExpiryMarginSeconds < *expires && is_text(token)) {
    return token->get<std::string>();
  }
  const Json* refresh = json_member(record, "refresh_token");
  if (!is_text(refresh)) return error("ChatGPT 로그인이 만료되었습니다. 다시 로그인하세요.");
  const std::string client_id = text_of(json_member(record, "client_id"));
  MURMEL_ASSIGN_OR_RETURN(Json answer,
                          token_request({{"grant_type", "refresh_token"},
                                         {"client_id", client_id},
                                         {"refresh_token", refresh->get<std::string>()},
                                         {"resource", chatgpt_resource()}}));
  if (const Json* id_token = json_member(answer, "id_token"); is_text(id_token)) {
    MURMEL_ASSIGN_OR_RETURN(Json claims, check_id_token(id_token->get<std::string>(), client_id,
                                                        std::nullopt, now_unix()));
    const Json* subject = json_member(record, "subject");
    if (subject == nullptr || claims["sub"] != *subject) {
      return error("갱신된 계정이 기존 계정과 다릅니다. 다시 로그인하세요.");
    }
  }
  MURMEL_RETURN_IF_ERROR(apply_token_answer(record, answer, now_unix()));
  MURMEL_RETURN_IF_ERROR(store_chatgpt_record(data_folder, record));
  return record["access_token"].get<std::string>();
}

Result<LoginCallback> validate_login_callback(std::string_view target, std::string_view state,
                                              const std::optional<std::string>& client_id) {
  const auto question = target.find('?');
  std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  Json parameters = Json::object();
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const auto eq = piece.find('=');
    const std::string name = form_decode(piece.substr(0, eq));
    const std::string value =
        eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    if (parameters.contains(name)) return error("중복된 콜백 항목");
    parameters[name] = value;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  const Json* given_state = json_member(parameters, "state");
  if (!is_text(given_state) || given_state->get<std::string>() != state) {
    return error("로그인 state가 맞지 않습니다.");
  }
  if (json_member(parameters, "error") != nullptr) {
    return error("로그인이 취소되었거나 ChatGPT 구독 사용 권한이 거절되었습니다.");
  }
  std::optional<std::string> registration;
  if (const Json* given = json_member(parameters, "client_id")) {
    registration = given->get<std::string>();
  } else {
    registration = client_id;
  }
  if (!registration) return error("앱 등록 ID를 받지 못했습니다.");
  if (!registration->starts_with(chatgpt_registration_prefix()) ||
      (client_id && *client_id != *registration)) {
    return error("앱 등록 ID가 맞지 않습니다.");
  }
  const std::string code = text_of(json_member(parameters, "code"));
  if (code.empty()) return error("로그인 코드가 없습니다.");
  return LoginCallback{code, *registration};
}

Result<Json> check_id_token(std::string_view token, std::string_view audience,
                            const std::optional<std::string>& nonce, std::int64_t now_seconds) {
  std::optional<Json> claims;
  if (const auto first = token.find('.'); first != std::string_view::npos) {
    std::string_view payload = token.substr(first + 1);
    payload = payload.substr(0, payload.find('.'));
    if (auto bytes = base64_decode_any(payload)) claims = parse_json(*bytes);
  }
  if (!claims) return error("ID 토큰 형식 오류");
  const Json* aud = json_member(*claims, "aud");
  bool audience_ok = is_text(aud) && aud->get<std::string>() == audience;
  if (aud != nullptr && aud->is_array()) {
    for (const Json& item : *aud)
      audience_ok = audience_ok || (item.is_string() && item.get<std::string>() == audience);
  }
  const Json* iss = json_member(*claims, "iss");
  const Json* sub = json_member(*claims, "sub");
  if (!audience_ok || !is_text(iss) || iss->get<std::string>() != chatgpt_auth_base() ||
      !is_text(sub) || sub->get<std::string>().empty()) {
    return error("ID 토큰 계정 정보가 맞지 않습니다.");
  }
  const auto exp = non_negative_integer(json_member(*claims, "exp"));
  const std::int64_t limit =
      exp ? (*exp > INT64_MAX - kIdTokenLeewaySeconds ? INT64_MAX : *exp + kIdTokenLeewaySeconds)
          : kIdTokenLeewaySeconds;
  if (limit < now_seconds) return error("ID 토큰이 만료되었습니다.");
  if (nonce) {
    const Json* given = json_member(*claims, "nonce");
    if (!is_text(given) || given->get<std::string>() != *nonce) {
      return error("로그인 시도와 ID 토큰이 맞지 않습니다.");
    }
  }
  return std::move(*claims);
}

Status apply_token_answer(Json& record, const Json& answer, std::int64_t now_seconds) {
  const std::string access = text_of(json_member(answer, "access_token"));
  if (access.empty()) return error("액세스 토큰이 없습니다.");
  if (const Json* scope = json_member(answer, "scope"); is_text(scope)) {
    bool found = false;
    std::string_view words = scope->get_ref<const std::string&>();
    while (!words.empty() && !found) {
      const auto start = words.find_first_not_of(" \t\r\n");
      if (start == std::string_view::npos) break;
      words.remove_prefix(start);
      const auto end = words.find_first_of(" \t\r\n");
      found = words.substr(0, end) == kDirectUseScope;
      words = end == std::string_view::npos ? std::string_view() : words.substr(end);
    }
    if (!found) return error("이 계정이 Murmel의 ChatGPT 구독 사용을 허용하지 않았습니다.");
  }
  record["access_token"] = access;
  const auto expires_in = non_negative_integer(json_member(answer, "expires_in"));
  record["expires_at"] =
      now_seconds + (expires_in ? std::min(*expires_in, kMaxTokenLifetime) : kDefaultTokenLifetime);
  if (const std::string refresh = text_of(json_member(answer, "refresh_token")); !refresh.empty()) {
    record["refresh_token"] = refresh;
  }
  if (const Json* id_token = json_member(answer, "id_token"); is_text(id_token))
    record["id_token"] = *id_token;
  return {};
}

}  // namespace murmel
