#include "service/http_server.h"

#include <exception>
#include <thread>
#include <vector>

#include "platform/tcp.h"
#include "service/http_transport.h"
#include "service/router.h"

namespace murmel {
namespace {

// The answer to a head refused before its body is read.
std::optional<HttpAnswer> judge_head(AppState& state, const std::string& peer,
                                     const http::Request& head) {
  ServiceRequest view;
  view.peer = peer;
  view.method = head.method;
  view.target = head.target;
  view.headers = head.headers;
  auto refusal = refuse_before_body(state, view);
  if (!refusal) return std::nullopt;
  return HttpAnswer{refusal->status, std::move(refusal->content_type), std::move(refusal->headers),
                    std::move(refusal->body)};
}

ServiceRequest request_view(HttpExchange& exchange) {
  http::Request& request = exchange.request();
  ServiceRequest view;
  view.peer = exchange.peer();
  view.method = request.method;
  view.target = std::move(request.target);
  view.headers = std::move(request.headers);
  view.body = std::move(request.body);
  return view;
}

class LoopbackService final : public Service {
 public:
  LoopbackService(SharedAppState state, std::unique_ptr<HttpTransport> transport)
      : state_(std::move(state)), transport_(std::move(transport)) {
    for (int i = 0; i < kServiceWorkers; ++i) workers_.emplace_back([this] { work(); });
  }

  ~LoopbackService() override {
    transport_->stop();
    for (auto& worker : workers_) worker.join();
  }

  std::uint16_t port() const override { return transport_->port(); }

 private:
  // Takes one request at a time, oldest first, and answers it, until the transport stops.
  void work() {
    while (auto exchange = transport_->next_request()) {
      ServiceResponse answer;
      try {
        answer = serve_one(*state_, request_view(*exchange));
      } catch (const std::exception&) {
        // One failed request must not cost the service a worker.
        answer = ServiceResponse{500, "", "", {}};
      }
      const bool sent =
          exchange->respond(answer.status, answer.content_type, answer.headers, answer.body);
      if (answer.after_response) answer.after_response(sent);
    }
  }

  SharedAppState state_;
  std::unique_ptr<HttpTransport> transport_;
  std::vector<std::thread> workers_;
};

}  // namespace

Result<std::unique_ptr<Service>> start_service(const SharedAppState& state, std::uint16_t port) {
  // Room for the connection caps: the soft descriptor limit is raised as far as the hard one
  // allows, up to what the largest caps need.
  platform::descriptor_limit(32768);
  HttpOptions options;
  options.check_head = [state](const std::string& peer, const http::Request& head) {
    return judge_head(*state, peer, head);
  };
  MURMEL_ASSIGN_OR_RETURN(auto transport, HttpTransport::start(port, std::move(options)));
  {
    std::lock_guard lock(state->mutex);
    state->port = transport->port();
  }
  return std::unique_ptr<Service>(std::make_unique<LoopbackService>(state, std::move(transport)));
}

}  // namespace murmel
