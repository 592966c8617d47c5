#include "tests/mock_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace murmel::testing {
namespace {

bool equal_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one request: the head up to the empty line, then Content-Length bytes of body.
std::optional<RecordedRequest> read_request(int fd, const std::atomic<bool>& stopping) {
  std::string data;
  char buffer[8192];
  std::size_t head_end = std::string::npos;
  std::size_t body_length = 0;
  RecordedRequest request;
  for (;;) {
    if (head_end != std::string::npos && data.size() >= head_end + 4 + body_length) break;
    pollfd p{fd, POLLIN, 0};
    if (stopping.load()) return std::nullopt;
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    data.append(buffer, static_cast<std::size_t>(n));
    if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
      std::string_view head(data.data(), head_end);
      auto line_end = head.find("\r\n");
      std::string_view first = head.substr(0, line_end);
      auto space = first.find(' ');
      auto space2 = first.find(' ', space + 1);
      request.method = std::string(first.substr(0, space));
      request.target = std::string(first.substr(space + 1, space2 - space - 1));
      while (line_end != std::string_view::npos) {
        head.remove_prefix(line_end + 2);
        line_end = head.find("\r\n");
        std::string_view line = head.substr(0, line_end);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        if (equal_ascii_ci(line.substr(0, colon), "Content-Length")) {
          body_length = std::stoul(std::string(value));
        }
      }
    }
  }
  request.body = data.substr(head_end + 4, body_length);
  return request;
}

}  // namespace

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
  for (const auto& event : events) response.chunks.push_back("data: " + event + "\n\n");
  return response;
}

MockHttpServer::MockHttpServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (listener_ < 0 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("mock server cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

MockHttpServer::~MockHttpServer() {
  stopping_ = true;
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.join();
  ::close(listener_);
}

std::string MockHttpServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void MockHttpServer::respond(MockResponse response) {
  respond_with([response = std::move(response)](const RecordedRequest&) { return response; });
}

void MockHttpServer::respond_with(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> MockHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void MockHttpServer::accept_loop() {
  while (!stopping_.load()) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++open_connections_;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
      --open_connections_;
    });
  }
}

void MockHttpServer::serve(int fd) {
  auto request = read_request(fd, stopping_);
  if (!request) return;
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(*request);
    handler = handler_;
  }
  MockResponse response =
      handler ? handler(*request) : MockResponse::json(404, R"({"error":"not scripted"})");
  if (response.close_at_once) return;
  const bool with_length = response.pause.count() == 0 && !response.hold_open;
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  if (with_length) {
    std::size_t length = 0;
    for (const auto& chunk : response.chunks) length += chunk.size();
    head += "Content-Length: " + std::to_string(length) + "\r\n";
  }
  head += "Connection: close\r\n\r\n";
  if (!send_all(fd, head)) return;
  for (std::size_t i = 0; i < response.chunks.size(); ++i) {
    if (i > 0 && response.pause.count() > 0) {
      // Sleep in small steps so that the server stops quickly when the test ends.
      const auto until = std::chrono::steady_clock::now() + response.pause;
      while (!stopping_.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    if (stopping_.load() || !send_all(fd, response.chunks[i])) return;
  }
  if (response.hold_open) {
    // Until the client goes away (or the test ends).
    char buffer[256];
    while (!stopping_.load()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0 && ::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
    }
  }
}

}  // namespace murmel::testing
