#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients: it records every request and
// answers each with a scripted response, whose body may come in pieces with pauses between them
// (to stand for a streamed answer) and may be held open until the test ends (to stand for a
// stream that never finishes). Every connection gets one response and is then closed.
//
// Thread safety: the script may be changed and the record read from any thread while the server
// runs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/tcp.h"

namespace murmel::testing {

struct RecordedRequest {
  std::string method;
  std::string target;                                        // path and query, as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;

  // The value of the first header named `name` (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

struct MockResponse {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;  // added as given
  std::vector<std::string> chunks;                           // the body, written piece by piece
  std::chrono::milliseconds pause{0};                        // before every piece after the first
  // Content-Length is sent when the pieces are written without pauses and the response is not
  // held open; otherwise the body ends when the connection closes.
  bool hold_open = false;      // after the body, keep the connection open until the client leaves
  bool close_at_once = false;  // close the connection without answering at all

  static MockResponse json(int status, std::string body);
  // A server-sent events stream: each event becomes "data: <event>\n\n", one piece per event.
  static MockResponse events(const std::vector<std::string>& events);
};

class MockHttpServer {
 public:
  using Handler = std::function<MockResponse(const RecordedRequest&)>;

  // Listens on 127.0.0.1 and a free port; answers 404 until a response is scripted.
  MockHttpServer();
  ~MockHttpServer();
  MockHttpServer(const MockHttpServer&) = delete;
  MockHttpServer& operator=(const MockHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  // Every request gets this response.
  void respond(MockResponse response);
  // Every request gets what `handler` answers.
  void respond_with(Handler handler);

  // The requests received so far, in order.
  std::vector<RecordedRequest> requests() const;
  // How many connections are being served right now.
  int open_connections() const { return open_connections_.load(); }

 private:
  void accept_loop();
  void serve(const platform::Socket& socket);

  platform::Socket listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> open_connections_{0};
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace murmel::testing
