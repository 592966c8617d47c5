#include "service/http_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "service/router.h"

namespace murmel {
namespace {

ServiceRequest request_view(const httplib::Request& req) {
  ServiceRequest view;
  if (!req.remote_addr.empty()) view.peer = req.remote_addr;
  view.method = req.method;
  view.target = req.target;
  for (const auto& [name, value] : req.headers) {
    // The library adds these itself; they were not sent by the client.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    view.headers.emplace_back(name, value);
  }
  view.body = req.body;
  return view;
}

// A request without Content-Length or Transfer-Encoding has no body (and the library would refuse
// such a POST on its own).
bool has_body(const httplib::Request& req) {
  return req.has_header("Transfer-Encoding") ||
         (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
}

void write_response(const ServiceResponse& answer, httplib::Response& res) {
  res.status = answer.status;
  for (const auto& [name, value] : answer.headers) res.set_header(name, value);
  res.set_content(answer.body, answer.content_type);
}

class HttplibService final : public Service {
 public:
  explicit HttplibService(SharedAppState state) : state_(std::move(state)) {
    server_.new_task_queue = [] { return new httplib::ThreadPool(kServiceWorkers); };
    server_.set_payload_max_length(kMaxPostBody);
    // Headers and body leave in separate writes; without this, Nagle's algorithm holds the body
    // back until the client's delayed acknowledgement, some 40 ms per request.
    server_.set_tcp_nodelay(true);
    // A worker serves one connection at a time; a short keep-alive lets agents reuse their
    // connection without one idle client holding a worker for long.
    server_.set_keep_alive_max_count(100);
    server_.set_keep_alive_timeout(2);
    // The library's default also sets SO_REUSEPORT, which would let a second copy of the program
    // bind the same port instead of moving on to the next one.
    server_.set_socket_options([](int sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Everything but POST bodies is answered here, before the library routes on its own terms.
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (req.method == "POST" && has_body(req)) return httplib::Server::HandlerResponse::Unhandled;
      write_response(serve_one(*state_, request_view(req)), res);
      return httplib::Server::HandlerResponse::Handled;
    });
    // POST reaches here with its body read (at most 64 MiB; the library refuses more).
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      write_response(serve_one(*state_, request_view(req)), res);
    });
  }

  ~HttplibService() override {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  Status bind(std::uint16_t port) {
    errno = 0;
    if (port == 0) {
      int bound = server_.bind_to_any_port("127.0.0.1");
      if (bound <= 0) return error(bind_error(port));
      port_ = static_cast<std::uint16_t>(bound);
    } else {
      if (!server_.bind_to_port("127.0.0.1", port)) return error(bind_error(port));
      port_ = port;
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    return {};
  }

  std::uint16_t port() const override { return port_; }

 private:
  static std::string bind_error(std::uint16_t port) {
    std::string text = "127.0.0.1:" + std::to_string(port) + "에 바인드할 수 없습니다";
    if (errno != 0) text += std::string(": ") + std::strerror(errno);
    return text;
  }

  SharedAppState state_;
  httplib::Server server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

}  // namespace

Result<std::unique_ptr<Service>> start_service(const SharedAppState& state, std::uint16_t port) {
  auto service = std::make_unique<HttplibService>(state);
  MURMEL_RETURN_IF_ERROR(service->bind(port));
  {
    std::lock_guard lock(state->mutex);
    state->port = service->port();
  }
  return std::unique_ptr<Service>(std::move(service));
}

}  // namespace murmel
