#include "service/http_server.h"

#include <exception>
#include <thread>
#include <vector>

#include "service/http_transport.h"
#include "service/router.h"

namespace murmel {
namespace {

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
      exchange->respond(answer.status, answer.content_type, answer.headers, answer.body);
    }
  }

  SharedAppState state_;
  std::unique_ptr<HttpTransport> transport_;
  std::vector<std::thread> workers_;
};

}  // namespace

Result<std::unique_ptr<Service>> start_service(const SharedAppState& state, std::uint16_t port) {
  MURMEL_ASSIGN_OR_RETURN(auto transport, HttpTransport::start(port));
  {
    std::lock_guard lock(state->mutex);
    state->port = transport->port();
  }
  return std::unique_ptr<Service>(std::make_unique<LoopbackService>(state, std::move(transport)));
}

}  // namespace murmel
