#pragma once
// Signing in with a ChatGPT account: OAuth 2.0 authorization code with PKCE (S256) through the
// system browser, the redirect received by a one-shot listener on 127.0.0.1, the code exchanged
// for tokens, the ID token's issuer, audience, expiry and nonce checked; then the access token for
// every call of the chatgpt kind, renewed with the refresh token before it expires.
//
// The pieces live beside this flow: the encodings and PKCE (ai/oauth_coding.h), the one-shot
// listener (ai/sign_in_listener.h), the sealed record and host identifier (ai/chatgpt_record.h).
// This header includes them, so that a caller of the sign-in needs this one only.
//
// Thread safety: every function may be called from any thread. One process-wide login state (the
// latest sign-in's status and cancel flag) sits behind a mutex that is never held across I/O.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ai/chatgpt_record.h"
#include "ai/oauth_coding.h"
#include "ai/sign_in_listener.h"
#include "common/json.h"
#include "common/result.h"
#include "common/text.h"  // form_decode, which the sign-in reads its callback with

namespace murmel {

// The sign-in host's base address: MURMEL_OPENAI_AUTH_BASE when set and not empty (tests point it
// at a mock on 127.0.0.1), else OpenAI's public sign-in host. Also the expected ID-token issuer.
std::string chatgpt_auth_base();
// The OpenAI API base address with "/v1": the `resource` of every token request.
std::string chatgpt_resource();
// The client identifier of an agent that has no app registration yet, and the prefix of every
// registration the server issues; both are the authorization server's and may be overridden by
// MURMEL_OPENAI_CLIENT_ID and MURMEL_OPENAI_REG_PREFIX.
std::string chatgpt_pre_registration_client_id();
std::string chatgpt_registration_prefix();

// Starts a sign-in: opens the listener, replaces (and cancels) any sign-in in progress, starts
// the listener thread and opens the authorization page in the default browser
// (platform::open_with_default_program: xdg-open, on Windows the shell). Answers {"ok": true,
// "status": "waiting"}. Errors: "로그인 수신 포트를 열지 못했습니다.", "보안 난수를 만들지
// 못했습니다.", "시스템 브라우저를 열지 못했습니다." (the listener still waits), or the system's
// text for the host identifier.
Result<Json> start_chatgpt_login(const std::filesystem::path& data_folder);

// Asks a sign-in in progress, if any, to stop; it ends with "로그인을 취소했습니다.".
void cancel_chatgpt_login();

// {"connected": bool, "email": text or null, "login": {"status", "message"} or {"status":
// "idle"}}: connected when a record holds a refresh or an access token (its expiry is not looked
// at); login is the latest sign-in of this process.
Json chatgpt_summary(const std::filesystem::path& data_folder);

// The access token for a model call: the stored one while more than 90 seconds are left, else a
// renewed one (the record is rewritten). Errors: "ChatGPT 계정 로그인이 필요합니다.", "ChatGPT
// 로그인이 만료되었습니다. 다시 로그인하세요.", "갱신된 계정이 기존 계정과 다릅니다. 다시
// 로그인하세요.", the token endpoint's and the ID token's errors.
Result<std::string> chatgpt_access_token(const std::filesystem::path& data_folder);

// ---- the steps of a sign-in, exposed for tests ----

// The claims of an ID token whose issuer is chatgpt_auth_base(), whose audience holds `audience`,
// whose subject is not empty, which expired at most 60 seconds ago (`now_seconds`), and whose
// nonce is `nonce` when one is given. The signature is not looked at: the token comes straight
// from the token endpoint over the connection that was checked.
Result<Json> check_id_token(std::string_view token, std::string_view audience,
                            const std::optional<std::string>& nonce, std::int64_t now_seconds);

// Opens the authorization page through `opener` instead of the default browser, for tests on a
// system where no stand-in for the browser can be put on PATH; `opener` answers whether the page
// was opened. An empty function restores the browser.
void set_browser_opener_for_testing(std::function<bool(std::string_view url)> opener);

}  // namespace murmel
