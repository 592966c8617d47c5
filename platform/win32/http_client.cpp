#include "platform/http_client.h"

#include <windows.h>
// After windows.h, which it needs.
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cwchar>
#include <memory>
#include <optional>

#include "platform/win32/wide.h"

// WinHTTP in asynchronous mode, driven step by step from the calling thread: each step (send,
// receive the head, ask for data, read) is started here, the status callback (on a thread of
// WinHTTP's) records how it finished and signals an event, and this thread waits for that event a
// quarter of a second at a time, looking at the cancel flag in between. Cancelling closes the
// request handle from this same thread, which WinHTTP documents as the way to end a request in
// progress; no other thread ever touches a handle, so none can be used after it is closed.

namespace murmel::platform {
namespace {

constexpr std::string_view kCancelled = "취소했습니다.";
constexpr DWORD kTickMs = 250;

std::string network_error(std::string_view step, bool may_time_out) {
  std::string text = "네트워크 ";
  text += step;
  text += may_time_out ? " 실패 또는 시간 초과" : " 실패";
  return text;
}

bool is_success(DWORD status) {
  return status >= 200 && status <= 299;
}

// What the status callback hands over. Shared by this thread and the callback: the callback's
// reference goes when WinHTTP reports the request handle closing, its last notification, so a
// notification that comes after this thread has given up still finds the object alive.
struct Exchange {
  HANDLE done = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Written by the callback before it signals `done`; read by this thread after the wait.
  DWORD completed = 0;  // the WINHTTP_CALLBACK_STATUS_* that finished the step
  DWORD bytes = 0;
  DWORD failure = 0;  // with WINHTTP_CALLBACK_STATUS_REQUEST_ERROR
  // Progress notes, read while a step is still running.
  std::atomic<bool> connected{false};
  std::atomic<DWORD> received{0};
  // Buffers WinHTTP may still use after this thread has stopped waiting.
  std::string body;
  char buffer[kHttpReadBytes];

  Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() {
    if (done != nullptr) ::CloseHandle(done);
  }

  void finish(DWORD status, DWORD count, DWORD error_code) {
    completed = status;
    bytes = count;
    failure = error_code;
    ::SetEvent(done);
  }
};

using ExchangeRef = std::shared_ptr<Exchange>;

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (context == 0) return;  // the session's and the connection's own notifications
  auto* ref = reinterpret_cast<ExchangeRef*>(context);
  Exchange& exchange = **ref;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER:
      exchange.connected = true;
      break;
    case WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED:
      if (info != nullptr) exchange.received += *static_cast<DWORD*>(info);
      break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      exchange.finish(status, 0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      exchange.finish(status, info != nullptr ? *static_cast<DWORD*>(info) : 0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      exchange.finish(status, length, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      const auto* result = static_cast<const WINHTTP_ASYNC_RESULT*>(info);
      exchange.finish(status, 0,
                      result != nullptr ? result->dwError : ERROR_WINHTTP_INTERNAL_ERROR);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      delete ref;
      break;
    default:
      break;
  }
}

struct InternetHandle {
  HINTERNET handle = nullptr;
  InternetHandle() = default;
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle() { close(); }
  void close() {
    if (handle != nullptr) ::WinHttpCloseHandle(handle);
    handle = nullptr;
  }
};

// The phase a request is in, for the error text of a failure.
enum class Phase { kSending, kAwaitingHead, kReceiving };

std::string phase_failure(Phase phase, DWORD failure, DWORD received) {
  switch (phase) {
    case Phase::kSending:
      // Resolving, connecting, the TLS handshake and sending the request.
      return network_error("전송", true);
    case Phase::kAwaitingHead:
      // Bytes came, but no status line WinHTTP could read; nothing at all is no answer.
      if (failure == ERROR_WINHTTP_INVALID_SERVER_RESPONSE && received > 0) {
        return network_error("상태 확인", true);
      }
      return network_error("응답", true);
    case Phase::kReceiving:
      return network_error("수신", true);
  }
  return network_error("수신", true);
}

class Request {
 public:
  explicit Request(const std::atomic<bool>& cancel) : cancel_(cancel) {}

  // Waits for the step just started to finish. False: it failed, was cancelled or timed out,
  // and error() says how.
  bool await(Phase phase, DWORD expected) {
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
      if (::WaitForSingleObject(exchange_->done, kTickMs) == WAIT_OBJECT_0) break;
      if (cancel_.load()) {
        abandon();
        failure_ = std::string(kCancelled);
        return false;
      }
      // WinHTTP times resolving and connecting apart, and each attempt at an address anew; the
      // limit is for all of it together.
      if (phase == Phase::kSending && !exchange_->connected.load() &&
          std::chrono::steady_clock::now() - started > kHttpConnectLimit) {
        abandon();
        failure_ = network_error("전송", true);
        return false;
      }
    }
    if (exchange_->completed == expected) return true;
    const DWORD code =
        exchange_->completed == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR ? exchange_->failure : 0;
    abandon();
    failure_ = code == ERROR_WINHTTP_OPERATION_CANCELLED && cancel_.load()
                   ? std::string(kCancelled)
                   : phase_failure(phase, code, exchange_->received.load());
    return false;
  }

  // The error of a step that could not even start.
  std::string refuse(Phase phase) {
    const DWORD code = ::GetLastError();
    abandon();
    return phase_failure(phase, code, exchange_->received.load());
  }

  void abandon() { request.close(); }

  const std::string& failure() const { return failure_; }

  InternetHandle session;
  InternetHandle connection;
  InternetHandle request;
  ExchangeRef exchange_ = std::make_shared<Exchange>();

 private:
  const std::atomic<bool>& cancel_;
  std::string failure_;
};

bool set_number(HINTERNET handle, DWORD option, DWORD value) {
  return ::WinHttpSetOption(handle, option, &value, sizeof value) != FALSE;
}

std::optional<DWORD> query_number(HINTERNET request, DWORD what) {
  DWORD value = 0;
  DWORD size = sizeof value;
  if (!::WinHttpQueryHeaders(request, what | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &value, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  return value;
}

// The Content-Length of the answer, when it has one that counts (not with chunked encoding).
std::optional<unsigned long long> announced_length(HINTERNET request) {
  wchar_t text[64] = {};
  DWORD size = sizeof text;
  if (::WinHttpQueryHeaders(request, WINHTTP_QUERY_TRANSFER_ENCODING, WINHTTP_HEADER_NAME_BY_INDEX,
                            text, &size, WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  size = sizeof text;
  if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX,
                             text, &size, WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  wchar_t* end = nullptr;
  const unsigned long long length = std::wcstoull(text, &end, 10);
  if (end == text) return std::nullopt;
  return length;
}

}  // namespace

std::vector<HttpLibraryOption> http_limit_options() {
  const auto ms = [](auto duration) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
  };
  // Each timed step of WinHTTP: a name lookup, a connection attempt, one send, the wait for the
  // answer's head, one receive.
  return {{WINHTTP_OPTION_RESOLVE_TIMEOUT, ms(kHttpConnectLimit)},
          {WINHTTP_OPTION_CONNECT_TIMEOUT, ms(kHttpConnectLimit)},
          {WINHTTP_OPTION_SEND_TIMEOUT, ms(kHttpSendStallLimit)},
          {WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, ms(kHttpReceiveStallLimit)},
          {WINHTTP_OPTION_RECEIVE_TIMEOUT, ms(kHttpReceiveStallLimit)}};
}

Result<HttpClientResult> send_http_request(const HttpClientRequest& request,
                                           const HttpChunkCallback& on_chunk,
                                           const std::atomic<bool>& cancel) {
  if (cancel.load()) return error(std::string(kCancelled));
  Request call(cancel);
  const std::wstring agent = to_wide(request.user_agent);
  // The user's proxy settings (automatic configuration included) for every host but this PC;
  // systems before Windows 8.1 do not know that access type and take the WinHTTP default.
  call.session.handle = ::WinHttpOpen(
      agent.c_str(),
      request.no_proxy ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
      WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (call.session.handle == nullptr && !request.no_proxy) {
    call.session.handle =
        ::WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                      WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  }
  if (call.session.handle == nullptr || call.exchange_->done == nullptr) {
    return error(network_error("초기화", false));
  }
  const DWORD notifications =
      WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
      WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER | WINHTTP_CALLBACK_FLAG_RECEIVE_RESPONSE;
  if (::WinHttpSetStatusCallback(call.session.handle, &on_status, notifications, 0) ==
      WINHTTP_INVALID_STATUS_CALLBACK) {
    return error(network_error("초기화", false));
  }

  // WinHTTP takes an IPv6 address without its brackets.
  std::string_view host = request.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  call.connection.handle =
      ::WinHttpConnect(call.session.handle, to_wide(host).c_str(), request.port, 0);
  if (call.connection.handle == nullptr) return error(network_error("요청", false));
  // The path goes out as given: the caller has written it as the server must read it.
  const DWORD open_flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                           (request.secure ? WINHTTP_FLAG_SECURE : 0);
  call.request.handle = ::WinHttpOpenRequest(
      call.connection.handle, to_wide(request.method).c_str(), to_wide(request.path).c_str(),
      nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, open_flags);
  if (call.request.handle == nullptr) return error(network_error("요청", false));
  // From here on the callback holds a reference of its own, given up when the handle closes.
  auto* ref = new ExchangeRef(call.exchange_);
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(ref);
  if (!::WinHttpSetOption(call.request.handle, WINHTTP_OPTION_CONTEXT_VALUE, &context,
                          sizeof context)) {
    call.request.close();
    delete ref;
    return error(network_error("설정", true));
  }

  bool set_ok = true;
  for (const auto& [option, value] : http_limit_options()) {
    set_ok = set_ok &&
             set_number(call.request.handle, static_cast<DWORD>(option), static_cast<DWORD>(value));
  }
  // Redirects are never followed: either setting alone keeps them back, older systems know only
  // the second.
  const bool policy = set_number(call.request.handle, WINHTTP_OPTION_REDIRECT_POLICY,
                                 WINHTTP_OPTION_REDIRECT_POLICY_NEVER);
  const bool disabled =
      set_number(call.request.handle, WINHTTP_OPTION_DISABLE_FEATURE, WINHTTP_DISABLE_REDIRECTS);
  set_ok = set_ok && (policy || disabled);
  // No Windows sign-in sent to any server that asks for one.
  (void)set_number(call.request.handle, WINHTTP_OPTION_AUTOLOGON_POLICY,
                   WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH);
  for (const auto& [name, value] : request.headers) {
    const std::wstring line = to_wide(name + ": " + value);
    set_ok = set_ok && ::WinHttpAddRequestHeaders(call.request.handle, line.c_str(),
                                                  static_cast<DWORD>(line.size()),
                                                  WINHTTP_ADDREQ_FLAG_ADD) != FALSE;
  }
  if (!set_ok) return error(network_error("설정", true));

  // The body is the exchange's own copy: WinHTTP may still read it after a cancel returns.
  Exchange& exchange = *call.exchange_;
  if (request.body) exchange.body = *request.body;
  const bool has_body = request.body.has_value() || request.method == "POST";
  const auto body_size = static_cast<DWORD>(exchange.body.size());
  if (!::WinHttpSendRequest(
          call.request.handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
          has_body && body_size > 0 ? exchange.body.data() : WINHTTP_NO_REQUEST_DATA,
          has_body ? body_size : 0, has_body ? body_size : 0, context)) {
    return error(call.refuse(Phase::kSending));
  }
  if (!call.await(Phase::kSending, WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE)) {
    return error(call.failure());
  }
  if (!::WinHttpReceiveResponse(call.request.handle, nullptr)) {
    return error(call.refuse(Phase::kAwaitingHead));
  }
  if (!call.await(Phase::kAwaitingHead, WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE)) {
    return error(call.failure());
  }
  const auto status = query_number(call.request.handle, WINHTTP_QUERY_STATUS_CODE);
  if (!status || *status < 100 || *status > 999) return error(network_error("상태 확인", true));
  const auto length = request.method == "HEAD" ? std::optional<unsigned long long>(0)
                                               : announced_length(call.request.handle);

  HttpClientResult result;
  result.status = static_cast<std::uint16_t>(*status);
  unsigned long long total = 0;
  for (;;) {
    if (cancel.load()) {
      call.abandon();
      return error(std::string(kCancelled));
    }
    if (!::WinHttpQueryDataAvailable(call.request.handle, nullptr)) {
      return error(call.refuse(Phase::kReceiving));
    }
    if (!call.await(Phase::kReceiving, WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE)) {
      return error(call.failure());
    }
    DWORD available = exchange.bytes;
    if (available == 0) break;  // the end of the body
    const DWORD wanted = std::min<DWORD>(available, sizeof exchange.buffer);
    if (!::WinHttpReadData(call.request.handle, exchange.buffer, wanted, nullptr)) {
      return error(call.refuse(Phase::kReceiving));
    }
    if (!call.await(Phase::kReceiving, WINHTTP_CALLBACK_STATUS_READ_COMPLETE)) {
      return error(call.failure());
    }
    const DWORD got = exchange.bytes;
    if (got == 0) break;
    total += got;
    const std::string_view chunk(exchange.buffer, got);
    if (!is_success(*status)) {
      // The check comes before the append, so the last chunk may cross the limit.
      if (result.body.size() < kHttpErrorBodyLimit) result.body.append(chunk);
      continue;
    }
    if (cancel.load()) {
      call.abandon();
      return error(std::string(kCancelled));
    }
    if (!on_chunk(chunk)) {
      call.abandon();
      return result;
    }
  }
  // WinHTTP ends a body that the server cut short without a word; its announced length tells.
  if (length && total < *length) return error(network_error("수신", true));
  return result;
}

}  // namespace murmel::platform
