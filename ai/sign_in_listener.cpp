#include "ai/sign_in_listener.h"

#include <chrono>
#include <thread>
#include <vector>

#include "ai/chatgpt_login.h"
#include "ai/sign_in_values.h"
#include "common/loopback.h"
#include "common/text.h"
#include "common/time.h"

namespace murmel {
namespace {

using sign_in::is_text;
using sign_in::text_of;

constexpr auto kLoginWait = std::chrono::seconds(300);
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr int kCallbackReadMs = 3'000;
constexpr std::size_t kCallbackReadBytes = 8'192;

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

}  // namespace

bool is_sign_in_peer(std::string_view peer) {
  return is_loopback_peer(peer);
}

Result<LoginCallback> receive_login_callback(const platform::Socket& listener,
                                             const std::atomic<bool>& cancel,
                                             std::string_view state,
                                             const std::optional<std::string>& client_id,
                                             TimePoint started) {
  std::vector<char> buffer(kCallbackReadBytes);
  while (true) {
    if (cancel.load()) return error("로그인을 취소했습니다.");
    if (now() - started > kLoginWait) return error("로그인 대기 시간(5분)이 지났습니다.");
    platform::Accepted accepted;
    switch (platform::accept_connection(listener, accepted)) {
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
    auto callback = validate_login_callback(target, state, client_id);
    answer_and_close(
        connection,
        text_answer(callback ? "Murmel: 로그인 확인 중입니다. 앱으로 돌아가세요."
                             : "Murmel: 이 로그인 응답은 거절했습니다. 앱에서 다시 시도하세요."));
    return callback;
  }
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

}  // namespace murmel
