#include "platform/http_client.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>

namespace murmel::platform {
namespace {

constexpr std::string_view kCancelled = "취소했습니다.";

std::string network_error(std::string_view step, bool may_time_out) {
  std::string text = "네트워크 ";
  text += step;
  text += may_time_out ? " 실패 또는 시간 초과" : " 실패";
  return text;
}

// libcurl's global set-up, once per process and before any thread uses it.
bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

struct Transfer {
  const std::atomic<bool>* cancel = nullptr;
  const HttpChunkCallback* on_chunk = nullptr;
  CURL* curl = nullptr;
  long status = 0;
  std::string error_body;
  bool headers_seen = false;
  bool stopped_by_caller = false;
  bool cancelled = false;
  bool send_stalled = false;
  bool upload_done = false;
  curl_off_t last_upload = -1;
  std::chrono::steady_clock::time_point last_upload_change = std::chrono::steady_clock::now();
};

bool is_success(long status) {
  return status >= 200 && status <= 299;
}

std::size_t on_header(char*, std::size_t size, std::size_t count, void* user) {
  static_cast<Transfer*>(user)->headers_seen = true;
  return size * count;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (transfer.cancel->load()) {
    transfer.cancelled = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (transfer.status == 0)
    curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &transfer.status);
  if (!is_success(transfer.status)) {
    // The check comes before the append, so the last chunk may cross the limit.
    if (transfer.error_body.size() < kHttpErrorBodyLimit) transfer.error_body.append(data, bytes);
    return bytes;
  }
  if (!(*transfer.on_chunk)(std::string_view(data, bytes))) {
    transfer.stopped_by_caller = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return bytes;
}

// Called at least once a second, also while nothing moves: the place for cancel and for the
// sending time-out, which libcurl has no option for.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t upload_total,
                curl_off_t upload_now) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (transfer.cancel->load()) {
    transfer.cancelled = true;
    return 1;
  }
  const auto now = std::chrono::steady_clock::now();
  if (upload_now != transfer.last_upload) {
    transfer.last_upload = upload_now;
    transfer.last_upload_change = now;
  }
  if (upload_total > 0 && upload_now >= upload_total) transfer.upload_done = true;
  if (upload_total > 0 && !transfer.upload_done &&
      now - transfer.last_upload_change > kHttpSendStallLimit) {
    transfer.send_stalled = true;
    return 1;
  }
  return 0;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The error text of a failed transfer, by the phase it failed in.
std::string failure_text(CURLcode code, const Transfer& transfer, bool request_sent) {
  if (transfer.cancelled) return std::string(kCancelled);
  if (transfer.send_stalled) return network_error("전송", true);
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return network_error("요청", false);
    case CURLE_WEIRD_SERVER_REPLY:
      if (!transfer.headers_seen) return network_error("상태 확인", true);
      break;
    default:
      break;
  }
  if (transfer.headers_seen) return network_error("수신", true);
  if (request_sent) return network_error("응답", true);
  // Resolving, connecting, the TLS handshake and sending the request.
  return network_error("전송", true);
}

}  // namespace

std::vector<HttpLibraryOption> http_limit_options() {
  return {{CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kHttpConnectLimit.count())},
          // Receiving: less than 1 byte a second for this long counts as a stalled answer.
          {CURLOPT_LOW_SPEED_LIMIT, 1L},
          {CURLOPT_LOW_SPEED_TIME, static_cast<long>(kHttpReceiveStallLimit.count())},
          {CURLOPT_BUFFERSIZE, static_cast<long>(kHttpReadBytes)}};
}

Result<HttpClientResult> send_http_request(const HttpClientRequest& request,
                                           const HttpChunkCallback& on_chunk,
                                           const std::atomic<bool>& cancel) {
  if (cancel.load()) return error(std::string(kCancelled));
  if (!curl_ready()) return error(network_error("초기화", false));
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return error(network_error("초기화", false));

  // libcurl is given the address in the parts the caller checked, so it talks to exactly that
  // host and port whatever its own parser would have made of a text the caller wrote.
  const std::string url = std::string(request.secure ? "https://" : "http://") + request.host +
                          ":" + std::to_string(request.port) + request.path;

  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)headers.release();
    headers.reset(grown);
    return true;
  };
  bool headers_ok = true;
  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's way to send a header with an empty value ("Name:" would remove it).
    headers_ok = headers_ok && add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  // No "Expect: 100-continue" round trip before a larger body.
  headers_ok = headers_ok && add_header("Expect:");

  Transfer transfer;
  transfer.cancel = &cancel;
  transfer.on_chunk = &on_chunk;
  transfer.curl = curl.get();

  CURL* c = curl.get();
  bool set_ok = headers_ok;
  auto set = [&](CURLoption option, auto value) {
    set_ok = set_ok && curl_easy_setopt(c, option, value) == CURLE_OK;
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_USERAGENT, request.user_agent.c_str());
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (request.no_proxy) set(CURLOPT_NOPROXY, "*");
  for (const auto& [option, value] : http_limit_options()) {
    set(static_cast<CURLoption>(option), value);
  }
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  set(CURLOPT_WRITEFUNCTION, &on_write);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &on_progress);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
  if (request.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    const std::string_view body = request.body ? std::string_view(*request.body) : "";
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(CURLOPT_POSTFIELDS, body.data());
  } else {
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!set_ok) return error(network_error("설정", true));

  const CURLcode code = curl_easy_perform(c);
  if (transfer.status == 0) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &transfer.status);
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.stopped_by_caller)) {
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    const bool has_body = request.body && !request.body->empty();
    const bool request_sent = pretransfer > 0 && (!has_body || transfer.upload_done);
    return error(failure_text(code, transfer, request_sent));
  }
  if (transfer.status < 100 || transfer.status > 999)
    return error(network_error("상태 확인", true));
  HttpClientResult result;
  result.status = static_cast<std::uint16_t>(transfer.status);
  if (!is_success(transfer.status)) result.body = std::move(transfer.error_body);
  return result;
}

}  // namespace murmel::platform
