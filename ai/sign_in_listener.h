#pragma once
// The one-shot listener of a sign-in: it waits on 127.0.0.1 for the browser's redirect, answers
// only this PC, and checks the callback before the flow exchanges its code.

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/time.h"
#include "platform/tcp.h"

namespace murmel {

// Whether the listener answers a connection from `peer` (the remote address as text): the same
// rule as every listener of this PC (is_loopback_peer). Anyone else is closed on without a word.
bool is_sign_in_peer(std::string_view peer);

struct LoginCallback {
  std::string code;
  std::string client_id;  // the app registration
};

// Checks the redirect's target ("/auth/callback?..."): no repeated parameter, `state` equal to
// the expected one, no `error`, a registration with the server's prefix (equal to the expected
// one when there is one; taken from it when the callback has none), a code.
Result<LoginCallback> validate_login_callback(std::string_view target, std::string_view state,
                                              const std::optional<std::string>& client_id);

// Accepts connections on `listener` until one brings "/auth/callback?...": other targets get 404
// and the wait goes on; the callback gets a short text page and its check's outcome is returned.
// The five minutes of waiting count from `started` (the program's clock, common/time.h), the
// moment the sign-in began, not from whenever this thread got to run.
// Errors: "로그인을 취소했습니다." (`cancel` set), "로그인 대기 시간(5분)이 지났습니다.", "로그인
// 콜백을 받지 못했습니다." (no descriptors left), or validate_login_callback's.
Result<LoginCallback> receive_login_callback(const platform::Socket& listener,
                                             const std::atomic<bool>& cancel,
                                             std::string_view state,
                                             const std::optional<std::string>& client_id,
                                             TimePoint started);

}  // namespace murmel
