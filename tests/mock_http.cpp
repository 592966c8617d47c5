/*
 * A loopback HTTP server for tests. The constructor listens on a free port and starts an accept
 * thread, which gives each connection a worker thread. Each worker reads one request, records it,
 * asks the current handler for a scripted response, writes it and closes. The handler and the
 * recorded requests are shared under mutex_. The destructor sets stopping_ and joins the acceptor,
 * then the workers. Every wait polls stopping_, so shutdown is quick even while a client is idle.
 */
#include "tests/mock_http.h"

#include <span>
#include <stdexcept>

#include "common/sleep.h"

namespace murmel::testing {
namespace {

// Only A to Z are folded, so "content-length" matches "Content-Length"; all other bytes must match
// exactly.
bool equal_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// How long a write may wait for a client that has stopped reading before the answer is given up.
constexpr int kWriteStallMs = 10'000;
// How often a waiting connection looks whether the server is stopping.
constexpr int kStopCheckMs = 50;

bool send_all(const platform::Socket& socket, std::string_view bytes) {
  // The single view is passed as a one-element span, and the write gives up after kWriteStallMs.
  return platform::write_all(socket, std::span(&bytes, 1), kWriteStallMs);
}

// Reads one request: the head up to the empty line, then Content-Length bytes of body.
std::optional<RecordedRequest> read_request(const platform::Socket& socket,
                                            const std::atomic<bool>& stopping) {
  std::string data;
  char buffer[8192];
  std::size_t head_end = std::string::npos;
  std::size_t body_length = 0;
  RecordedRequest request;
  for (;;) {
    // The request is complete once the head, its four-byte blank line and body_length bytes are in
    // data; with head_end 100 and Content-Length 5 that takes 109 bytes.
    if (head_end != std::string::npos && data.size() >= head_end + 4 + body_length) break;
    if (stopping.load()) return std::nullopt;
    // A timeout only loops back, so stopping is rechecked every kStopCheckMs.
    if (!platform::wait_readable(socket, kStopCheckMs)) continue;
    const platform::IoResult read = platform::read_some(socket, buffer);
    if (read.kind == platform::IoResult::Kind::kWouldBlock) continue;
    // End or error before the request is complete yields no request.
    if (read.kind != platform::IoResult::Kind::kData) return std::nullopt;
    data.append(buffer, read.bytes);
    // The head is parsed once, on the read that first shows the blank line; later reads only add
    // body bytes.
    if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
      std::string_view head(data.data(), head_end);
      auto line_end = head.find("\r\n");
      std::string_view first = head.substr(0, line_end);
      auto space = first.find(' ');
      auto space2 = first.find(' ', space + 1);
      request.method = std::string(first.substr(0, space));
      // "GET /v1/x HTTP/1.1" gives method "GET" and target "/v1/x".
      request.target = std::string(first.substr(space + 1, space2 - space - 1));
      while (line_end != std::string_view::npos) {
        head.remove_prefix(line_end + 2);
        line_end = head.find("\r\n");
        std::string_view line = head.substr(0, line_end);
        auto colon = line.find(':');
        // A line without a colon is skipped; the last header line has no CRLF, so line_end is npos
        // and the loop ends after it.
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        if (equal_ascii_ci(line.substr(0, colon), "Content-Length")) {
          // If Content-Length appears more than once, the last value wins.
          body_length = std::stoul(std::string(value));
        }
      }
    }
  }
  // Bytes past body_length are dropped.
  request.body = data.substr(head_end + 4, body_length);
  return request;
}

}  // namespace

// The first header whose name matches, ignoring case, is returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equal_ascii_ci(key, name)) return value;
  }
  return std::nullopt;
}

MockResponse MockResponse::json(int status, std::string body) {
  MockResponse response;
  response.status = status;
  response.reason = status >= 200 && status <= 299 ? "OK" : "Error";
  response.headers.emplace_back("Content-Type", "application/json");
  response.chunks.push_back(std::move(body));
  return response;
}

MockResponse MockResponse::events(const std::vector<std::string>& events) {
  MockResponse response;
  response.headers.emplace_back("Content-Type", "text/event-stream");
  // Each event becomes its own chunk, framed as "data: …" plus a blank line, so a pause falls
  // between events.
  for (const auto& event : events) response.chunks.push_back("data: " + event + "\n\n");
  return response;
}

MockHttpServer::MockHttpServer() {
  // Port 0 lets the system choose a free port; local_port reads back the port it chose.
  auto listener = platform::listen_loopback(0);
  if (!listener) throw std::runtime_error("mock server cannot listen: " + listener.error());
  listener_ = std::move(*listener);
  port_ = platform::local_port(listener_);
  // The thread starts last, so accept_loop sees listener_ and port_ already set.
  acceptor_ = std::thread([this] { accept_loop(); });
}

MockHttpServer::~MockHttpServer() {
  stopping_ = true;
  // The acceptor is joined first, so no worker can be added after the swap.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // Workers are joined outside the lock because serve takes mutex_ itself, and joining while
    // holding the lock could deadlock.
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.join();
}

std::string MockHttpServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void MockHttpServer::respond(MockResponse response) {
  // Every request gets its own copy of the same response.
  respond_with([response = std::move(response)](const RecordedRequest&) { return response; });
}

void MockHttpServer::respond_with(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

// A copy is returned, so a test can inspect it while workers keep appending.
std::vector<RecordedRequest> MockHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void MockHttpServer::accept_loop() {
  while (!stopping_.load()) {
    if (!platform::wait_readable(listener_, kStopCheckMs)) continue;
    platform::Accepted accepted;
    if (platform::accept_connection(listener_, accepted) != platform::AcceptOutcome::kAccepted) {
      continue;
    }
    ++open_connections_;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, socket = std::move(accepted.socket)]() mutable {
      serve(socket);
      // Resetting the socket closes it before the count drops, so a client sees the close by the
      // time the count falls.
      socket = platform::Socket();  // closed before the connection stops counting
      --open_connections_;
    });
  }
}

void MockHttpServer::serve(const platform::Socket& socket) {
  auto request = read_request(socket, stopping_);
  if (!request) return;
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(*request);
    // The handler is copied under the lock, so respond_with can replace it without affecting a
    // request already being served.
    handler = handler_;
  }
  MockResponse response =
      handler ? handler(*request) : MockResponse::json(404, R"({"error":"not scripted"})");
  // Nothing is written; the worker then drops the socket, and the client sees the connection
  // close.
  if (response.close_at_once) return;
  // Content-Length is sent only when the body goes out without pauses and the connection then
  // closes; chunks "ab" and "cde" give Content-Length: 5. Otherwise the client reads until the
  // close.
  const bool with_length = response.pause.count() == 0 && !response.hold_open;
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  if (with_length) {
    std::size_t length = 0;
    for (const auto& chunk : response.chunks) length += chunk.size();
    head += "Content-Length: " + std::to_string(length) + "\r\n";
  }
  head += "Connection: close\r\n\r\n";
  if (!send_all(socket, head)) return;
  for (std::size_t i = 0; i < response.chunks.size(); ++i) {
    // The pause ends early when the test ends, so the server stops quickly.
    if (i > 0 && sleep_unless_stopped(response.pause, stopping_)) return;
    // A failed write or a stopping server abandons the rest of the body.
    if (stopping_.load() || !send_all(socket, response.chunks[i])) return;
  }
  if (response.hold_open) {
    // Until the client goes away (or the test ends).
    char buffer[256];
    while (!stopping_.load()) {
      if (!platform::wait_readable(socket, 20)) continue;
      const auto kind = platform::read_some(socket, buffer).kind;
      // Any data read is discarded; only end or error ends the wait.
      if (kind == platform::IoResult::Kind::kEnd || kind == platform::IoResult::Kind::kError) break;
    }
  }
}

}  // namespace murmel::testing
