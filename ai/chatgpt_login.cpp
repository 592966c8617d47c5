/*
 * Signs in to a ChatGPT account with the OAuth authorization code flow and PKCE over a loopback
 * redirect, and later hands out an access token, renewing it with the refresh token when it is
 * near expiry. start_chatgpt_login opens a listener on a free local port, creates the state, nonce
 * and code verifier, records a process-wide "waiting" state and hands everything to a detached
 * thread, which waits for the callback, exchanges the code, checks the ID token and stores the
 * record. A newer sign-in sets the older one's cancel flag, and finish_login writes only if its
 * flag is still the current one. chatgpt_summary reads the stored record and that state;
 * endpoints, client id and prefix can be replaced through environment variables.
 */
#include "ai/chatgpt_login.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "ai/oauth_coding.h"
#include "ai/providers.h"
#include "ai/sign_in_values.h"
#include "ai/transport.h"
#include "common/time.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/tcp.h"

namespace murmel {
namespace {

// The default base of the authorization server; chatgpt_auth_base lets MURMEL_OPENAI_AUTH_BASE
// replace it.
constexpr std::string_view kPublicAuthBase = "https://auth.openai.com";
// Defined by the authorization server for agents without a registration of their own; the
// environment may name others (see the header).
constexpr std::string_view kPreRegistrationClientId = "agent_host_preregist";
// A stored client id with this prefix marks a registration of its own, which start_chatgpt_login
// reuses instead of the pre-registration id.
constexpr std::string_view kRegistrationPrefix = "app_reg";
// offline_access is the standard scope that asks for a refresh token, which chatgpt_access_token
// later depends on.
constexpr std::string_view kScope =
    "openid profile email offline_access resource.invoke chatgpt.tokens.use.direct";
// Sent as agent_name_hint only when there is no stored ID token to send as a hint.
constexpr std::string_view kAgentName = "Murmel";
// An access token this close to its expiry is renewed first: the call could outlive it.
constexpr std::int64_t kExpiryMarginSeconds = 90;
// Slack granted on an ID token's exp in check_id_token.
constexpr std::int64_t kIdTokenLeewaySeconds = 60;

using sign_in::is_text;
using sign_in::non_negative_integer;
using sign_in::now_unix;
using sign_in::text_of;

std::string env_or(std::string_view name, std::string_view fallback) {
  return platform::env_text(name).value_or(std::string(fallback));
}

// ---- the browser ----

std::mutex& opener_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Set only through set_browser_opener_for_testing; when empty, the system's default program opens
// the URL.
std::function<bool(std::string_view)>& opener_for_testing() {
  static std::function<bool(std::string_view)> opener;
  return opener;
}

bool open_in_browser(std::string_view url) {
  std::function<bool(std::string_view)> opener;
  {
    std::lock_guard lock(opener_mutex());
    // Copied under the lock and called outside it, so a setter running meanwhile neither blocks on
    // nor changes the call in progress.
    opener = opener_for_testing();
  }
  if (opener) return opener(url);
  return platform::open_with_default_program(url).has_value();
}

// ---- the login state of this process ----

struct LoginState {
  // One state per process; cancel also identifies which sign-in the state belongs to.
  std::string status;  // "waiting", "ok" or "error"
  std::string message;
  std::shared_ptr<std::atomic<bool>> cancel;
};

std::mutex& login_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<LoginState>& login_state() {
  // Empty until the first sign-in of this process; chatgpt_summary reports "idle" then.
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
  // A flag no one sets: token requests run to the end.
  const std::atomic<bool> never{false};
  MURMEL_ASSIGN_OR_RETURN(HttpResult answer, get_json_body(request, never));
  // A body that is not JSON becomes null, so a failing status is still reported with its number.
  Json parsed = parse_json(answer.body).value_or(Json(nullptr));
  if (answer.status < 200 || answer.status > 299) {
    // Prefers error_description when it is text, falling back to error.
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

// ---- the flow ----

// What a sign-in in progress holds while its listener waits.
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
  TimePoint started;  // when the sign-in began: its wait is counted from here
};

// The sign-in after a valid callback: code exchange, ID token, record.
Result<std::string> complete_login(const ListenerContext& context, const LoginCallback& callback) {
  // Exchanges the code with the client id the callback reports and the verifier whose challenge
  // went into the authorization URL; the ID token must then name that client id and this sign-in's
  // nonce.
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
  // The token members of the answer are merged into the record before it is stored; the text
  // returned is what the sign-in state shows.
  MURMEL_RETURN_IF_ERROR(apply_token_answer(record, answer, now_unix()));
  MURMEL_RETURN_IF_ERROR(store_chatgpt_record(context.data_folder, record));
  return (is_text(email) ? email->get<std::string>() : std::string("ChatGPT 계정")) + " 로그인됨";
}

std::string authorization_url(std::string_view client_id, std::string_view host_id,
                              std::string_view redirect_uri, std::string_view state,
                              std::string_view nonce, std::string_view challenge,
                              const std::optional<std::string>& id_token_hint) {
  // The last pair is id_token_hint when a stored ID token exists, otherwise agent_name_hint with
  // kAgentName.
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
    // resource is looked up by name and replaced by the computed value; the others go in as given,
    // percent-encoded.
    url += std::string(name) + "=" +
           percent_encode(name == "resource" ? std::string_view(resource) : value);
  }
  return url;
}

}  // namespace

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

Result<Json> start_chatgpt_login(const std::filesystem::path& data_folder) {
  MURMEL_ASSIGN_OR_RETURN(std::string host_id, read_host_id(data_folder));

  std::optional<std::string> client_id;
  std::optional<std::string> id_token_hint;
  // A stored client id is reused only when it has at least 7 characters and the registration
  // prefix; the ID token hint comes only with it.
  if (const auto record = load_chatgpt_record(data_folder)) {
    const std::string stored = text_of(json_member(*record, "client_id"));
    if (stored.size() >= 7 && stored.starts_with(chatgpt_registration_prefix())) {
      client_id = stored;
      if (const Json* hint = json_member(*record, "id_token"); is_text(hint))
        id_token_hint = hint->get<std::string>();
    }
  }

  // Port 0 lets the system pick a free port; a reported port of 0 means none could be read, and
  // the sign-in stops.
  auto listener = platform::listen_loopback(0);
  if (!listener) return error("로그인 수신 포트를 열지 못했습니다.");
  const std::uint16_t port = platform::local_port(*listener);
  if (port == 0) return error("로그인 수신 포트를 열지 못했습니다.");
  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(port) + "/auth/callback";

  // state ties the callback to this sign-in, nonce ties the ID token to it, and verifier is the
  // PKCE secret whose S256 challenge goes out in the URL.
  MURMEL_ASSIGN_OR_RETURN(std::string state, random_token());
  MURMEL_ASSIGN_OR_RETURN(std::string nonce, random_token());
  MURMEL_ASSIGN_OR_RETURN(std::string verifier, random_token());
  const std::string challenge = pkce_challenge(verifier);
  const std::string url =
      authorization_url(client_id.value_or(chatgpt_pre_registration_client_id()), host_id,
                        redirect_uri, state, nonce, challenge, id_token_hint);

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(login_mutex());
    auto& present = login_state();
    // The older sign-in's listener is told to stop, and its outcome can no longer overwrite this
    // state.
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
      .started = now(),
  });
  std::thread([context] {
    const auto callback = receive_login_callback(context->socket, *context->cancel, context->state,
                                                 context->client_id, context->started);
    const Result<std::string> outcome =
        callback ? complete_login(*context, *callback) : error(callback.error());
    // Closes the listening socket before the outcome is published.
    context->socket = platform::Socket();
    finish_login(context->cancel, outcome);
  }).detach();

  // The browser opens only once the listener is running, so an early redirect is received.
  if (!open_in_browser(url)) return error("시스템 브라우저를 열지 못했습니다.");
  return Json{{"ok", true}, {"status", "waiting"}};
}

void set_browser_opener_for_testing(std::function<bool(std::string_view url)> opener) {
  std::lock_guard lock(opener_mutex());
  opener_for_testing() = std::move(opener);
}

void cancel_chatgpt_login() {
  std::lock_guard lock(login_mutex());
  if (auto& state = login_state()) state->cancel->store(true);
}

Json chatgpt_summary(const std::filesystem::path& data_folder) {
  const auto record = load_chatgpt_record(data_folder);
  const Json* email = record ? json_member(*record, "email") : nullptr;
  Json summary = Json::object();
  // Connected when either token is text, whether or not the access token has expired.
  summary["connected"] = record && (is_text(json_member(*record, "refresh_token")) ||
                                    is_text(json_member(*record, "access_token")));
  summary["email"] = is_text(email) ? *email : Json(nullptr);
  // The lock is taken only after the file was read.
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
  // A record that is not an object counts as empty, which then fails for lack of a refresh token.
  Json record = loaded->is_object() ? std::move(*loaded) : Json::object();
  const std::int64_t now_seconds = now_unix();
  const auto expires = non_negative_integer(json_member(record, "expires_at"));
  const Json* token = json_member(record, "access_token");
  // Used as stored only while now + 90 is still before expires_at: with expires_at 1000, now 909
  // keeps it and now 910 renews it.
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
  // A refresh answer need not carry an ID token; when it does, it is checked without a nonce and
  // must name the subject already stored.
  if (const Json* id_token = json_member(answer, "id_token"); is_text(id_token)) {
    MURMEL_ASSIGN_OR_RETURN(Json claims, check_id_token(id_token->get<std::string>(), client_id,
                                                        std::nullopt, now_unix()));
    const Json* subject = json_member(record, "subject");
    if (subject == nullptr || claims["sub"] != *subject) {
      return error("갱신된 계정이 기존 계정과 다릅니다. 다시 로그인하세요.");
    }
  }
  // The renewed tokens are stored before the access token is returned.
  MURMEL_RETURN_IF_ERROR(apply_token_answer(record, answer, now_unix()));
  MURMEL_RETURN_IF_ERROR(store_chatgpt_record(data_folder, record));
  return record["access_token"].get<std::string>();
}

Result<Json> check_id_token(std::string_view token, std::string_view audience,
                            const std::optional<std::string>& nonce, std::int64_t now_seconds) {
  std::optional<Json> claims;
  // Only the middle of the dot-separated token is read: base64 decoded and parsed as JSON;
  // anything else is a format error.
  if (const auto first = token.find('.'); first != std::string_view::npos) {
    std::string_view payload = token.substr(first + 1);
    payload = payload.substr(0, payload.find('.'));
    if (auto bytes = base64_decode_any(payload)) claims = parse_json(*bytes);
  }
  if (!claims) return error("ID 토큰 형식 오류");
  const Json* aud = json_member(*claims, "aud");
  bool audience_ok = is_text(aud) && aud->get<std::string>() == audience;
  // aud may be one string or an array that contains the audience anywhere.
  if (aud != nullptr && aud->is_array()) {
    for (const Json& item : *aud)
      audience_ok = audience_ok || (item.is_string() && item.get<std::string>() == audience);
  }
  const Json* iss = json_member(*claims, "iss");
  const Json* sub = json_member(*claims, "sub");
  // iss must equal the auth base exactly as chatgpt_auth_base returns it, and sub must be
  // non-empty text.
  if (!audience_ok || !is_text(iss) || iss->get<std::string>() != chatgpt_auth_base() ||
      !is_text(sub) || sub->get<std::string>().empty()) {
    return error("ID 토큰 계정 정보가 맞지 않습니다.");
  }
  const auto exp = non_negative_integer(json_member(*claims, "exp"));
  // exp plus 60 seconds, capped at INT64_MAX instead of overflowing; with exp 1000, now 1060
  // passes and 1061 fails, and a missing exp leaves a limit of 60.
  const std::int64_t limit =
      exp ? (*exp > INT64_MAX - kIdTokenLeewaySeconds ? INT64_MAX : *exp + kIdTokenLeewaySeconds)
          : kIdTokenLeewaySeconds;
  if (limit < now_seconds) return error("ID 토큰이 만료되었습니다.");
  // A nonce is checked only when one is given: at sign-in, not on refresh.
  if (nonce) {
    const Json* given = json_member(*claims, "nonce");
    if (!is_text(given) || given->get<std::string>() != *nonce) {
      return error("로그인 시도와 ID 토큰이 맞지 않습니다.");
    }
  }
  return std::move(*claims);
}

}  // namespace murmel
