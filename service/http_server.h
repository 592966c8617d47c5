#pragma once
// The loopback HTTP/1.1 service: 127.0.0.1 only, exactly four request workers.

#include <cstdint>
#include <memory>

#include "common/result.h"
#include "service/app_state.h"

namespace murmel {

inline constexpr int kServiceWorkers = 4;

class Service {
 public:
  virtual ~Service() = default;
  // The port actually bound (the system's choice when 0 was asked for).
  virtual std::uint16_t port() const = 0;
};

// Binds 127.0.0.1:`port` (0: any free port, stored back into `state`) and starts accepting on a
// thread of its own, with four workers answering through serve_one. The error is the bind failure
// in words. The service runs until the process ends. Raises the process's soft descriptor limit
// toward its hard limit, to fit the transport's connection caps. A head that announces a body is
// judged by refuse_before_body before the body is read.
Result<std::unique_ptr<Service>> start_service(const SharedAppState& state, std::uint16_t port);

}  // namespace murmel
