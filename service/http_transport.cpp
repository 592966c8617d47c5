#include "service/http_transport.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/tcp.h"

namespace murmel {
namespace http_detail {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Past this much, a client still sending after a refusal is not worth waiting for.
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
constexpr int kWriteStallMs = 5000;
// How often deadlines are checked at the most; a timeout may run late by up to this much.
constexpr auto kSweepInterval = 250ms;
// After the process ran out of descriptors, or every connection is held by a worker at the cap,
// how long accepting pauses.
constexpr auto kAcceptPause = 100ms;
constexpr std::size_t kReadChunk = 64 * 1024;

constexpr std::uint64_t kListenerToken = 0;
constexpr std::uint64_t kWakeupToken = 1;
constexpr std::uint64_t kFirstConnectionToken = 2;

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Content";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

std::string response_head(int status, std::string_view content_type,
                          const std::vector<http::Field>& headers, std::size_t body_size,
                          bool keep_alive, int minor_version) {
  std::string head;
  head.reserve(128 + content_type.size());
  head += "HTTP/1.1 ";
  head += std::to_string(status);
  head += ' ';
  head += reason_phrase(status);
  head += "\r\n";
  if (!content_type.empty()) {
    head += "Content-Type: ";
    head += content_type;
    head += "\r\n";
  }
  for (const auto& [name, value] : headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  head += "Content-Length: ";
  head += std::to_string(body_size);
  head += "\r\n";
  if (!keep_alive) {
    head += "Connection: close\r\n";
  } else if (minor_version == 0) {
    head += "Connection: keep-alive\r\n";  // HTTP/1.0 closes unless told otherwise
  }
  head += "\r\n";
  return head;
}

}  // namespace

struct Connection {
  enum class Phase {
    kReading,    // watched by the component's thread for the next request's bytes
    kBusy,       // a request of this connection is queued or being answered
    kLingering,  // refused or finished: sending side shut, the rest of the input is dropped
  };

  explicit Connection(const http::Limits& limits) : parser(limits) {}

  std::uint64_t token = 0;
  platform::Socket socket;
  std::string peer;
  http::RequestParser parser;
  std::string ahead;  // bytes received after the request being answered (pipelining)
  // Written by whichever thread holds the connection, before it passes the connection on
  // (release); read by the component's thread when the poller reports the connection (acquire),
  // which makes the holder's other writes, `since` and `deadline` among them, visible to it.
  std::atomic<Phase> phase = Phase::kReading;
  // When the present wait began: the accept or the last answer (idle), the request's first byte,
  // or the refusal (lingering). Orders the connections to close at a cap.
  Clock::time_point since;
  Clock::time_point deadline;
  bool head_judged = false;  // the head of the request in progress went through check_head
  bool continue_sent = false;
  std::size_t dropped = 0;  // bytes read and dropped while lingering
};

struct TransportState;

// The connections that may be closed to make room, the first to go first: idle ones, longest idle
// first; then lingering ones; then those whose request is still coming in, the longest coming
// first. Connections held by a worker are not among them. The order is gathered (and sorted) once
// and reused across accepts while it lasts, so that a flood of newcomers at the cap costs a sort
// now and then, not one per newcomer; each candidate is checked again before it is taken.
class Evictions {
 public:
  explicit Evictions(TransportState& state) : state_(state) {}

  // The first candidate (of `peer` only, when given), or null when there is none.
  Connection* next(const std::string* peer, Clock::time_point now);
  // Closes next(peer); false when there is none.
  bool close_one(const std::string* peer, Clock::time_point now);

 private:
  struct Candidate {
    int rank;  // 0 idle, 1 lingering, 2 a request coming in
    Clock::time_point since;
    std::uint64_t token;
  };
  // The rank of `connection` now; -1 when a worker holds it.
  static int rank_of(const Connection& connection);
  // The first candidate from first_ that is still what it was when gathered; null when none.
  const Candidate* scan(const std::string* peer, Connection*& connection);
  void gather(Clock::time_point now);

  TransportState& state_;
  std::vector<Candidate> candidates_;
  std::size_t first_ = 0;
  bool gathered_ = false;
  Clock::time_point gathered_at_;
};

struct TransportState {
  struct Queued {
    Connection* connection;
    http::Request request;
  };
  struct Returned {
    Connection* connection;
    bool close;
  };

  TransportState(platform::Socket listener_socket, platform::Poller poller_handle,
                 platform::Wakeup wakeup_handle, HttpOptions given)
      : listener(std::move(listener_socket)),
        poller(std::move(poller_handle)),
        wakeup(std::move(wakeup_handle)),
        options(std::move(given)),
        timeouts(options.timeouts),
        sweep_interval(std::clamp<Clock::duration>(
            std::min({timeouts.idle, timeouts.request, timeouts.linger}) / 4, 10ms,
            kSweepInterval)) {
    const ConnectionCaps defaults = default_connection_caps(platform::descriptor_limit());
    caps.total = options.max_connections ? options.max_connections : defaults.total;
    caps.per_peer =
        options.max_per_peer ? options.max_per_peer : std::max<std::size_t>(1, caps.total * 3 / 4);
  }

  // Owned by the component's thread (and by the destructor once that thread has ended).
  platform::Socket listener;
  platform::Poller poller;
  platform::Wakeup wakeup;
  const HttpOptions options;
  const HttpTimeouts timeouts;
  const Clock::duration sweep_interval;
  ConnectionCaps caps;
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections;
  std::unordered_map<std::string, std::size_t> per_peer;  // open connections of each address
  std::uint64_t next_token = kFirstConnectionToken;
  Evictions evictions{*this};
  bool listener_resting = false;
  Clock::time_point listener_rests_until;
  Clock::time_point next_sweep;
  std::array<char, kReadChunk> scratch;
  std::thread thread;
  std::atomic<bool> stopping{false};

  // Complete requests waiting for a worker.
  std::mutex queue_mutex;
  std::condition_variable queue_ready;
  std::deque<Queued> queue;
  bool stopped = false;

  // Connections whose answer has been written, for the component's thread to take back.
  std::mutex returned_mutex;
  std::vector<Returned> returned;

  void run();
  void accept_all(Clock::time_point now);
  void rest_listener(Clock::time_point until);
  void read_from(Connection& connection, Clock::time_point now);
  bool consume(Connection& connection, std::string_view bytes, Clock::time_point now);
  bool judge_head(Connection& connection, Clock::time_point now);
  void dispatch(Connection& connection);
  void refuse(Connection& connection, const HttpAnswer& answer, Clock::time_point now);
  void linger(Connection& connection, Clock::time_point now);
  void watch(Connection& connection);
  void close(Connection& connection);
  void take_back(Clock::time_point now);
  void sweep(Clock::time_point now);
  void finish(Connection* connection, bool keep_alive);
  void hand_back(Connection* connection, bool finished);
};

// How long a gathered order is used before it is gathered again, and how soon it is gathered
// again when it offers no idle connection.
constexpr auto kEvictionOrderLife = 1s;
constexpr auto kEvictionRegather = 50ms;

int Evictions::rank_of(const Connection& connection) {
  switch (connection.phase.load(std::memory_order_acquire)) {
    case Connection::Phase::kBusy:
      return -1;
    case Connection::Phase::kLingering:
      return 1;
    case Connection::Phase::kReading:
      break;
  }
  const bool idle =
      connection.parser.phase() == http::RequestParser::Phase::kIdle && connection.ahead.empty();
  return idle ? 0 : 2;
}

const Evictions::Candidate* Evictions::scan(const std::string* peer, Connection*& connection) {
  for (std::size_t i = first_; i < candidates_.size(); ++i) {
    const Candidate& candidate = candidates_[i];
    auto found = state_.connections.find(candidate.token);
    // Every change of state moves `since`: a candidate whose rank and time are unchanged is
    // where it was in the order.
    if (found == state_.connections.end() || rank_of(*found->second) != candidate.rank ||
        found->second->since != candidate.since) {
      if (i == first_) ++first_;  // closed or changed since: gone from the order for good
      continue;
    }
    if (peer && found->second->peer != *peer) continue;
    connection = found->second.get();
    return &candidate;
  }
  return nullptr;
}

void Evictions::gather(Clock::time_point now) {
  gathered_ = true;
  gathered_at_ = now;
  candidates_.clear();
  first_ = 0;
  for (const auto& [token, connection] : state_.connections) {
    const int rank = rank_of(*connection);
    if (rank >= 0) candidates_.push_back({rank, connection->since, token});
  }
  std::sort(candidates_.begin(), candidates_.end(), [](const Candidate& a, const Candidate& b) {
    // Connections accepted together share their time; the earlier accepted is the older.
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.since != b.since ? a.since < b.since : a.token < b.token;
  });
}

Connection* Evictions::next(const std::string* peer, Clock::time_point now) {
  bool fresh = false;
  if (!gathered_ || first_ >= candidates_.size() || now - gathered_at_ >= kEvictionOrderLife) {
    gather(now);
    fresh = true;
  }
  for (;;) {
    Connection* connection = nullptr;
    const Candidate* candidate = scan(peer, connection);
    if (fresh) return connection;
    // An older order knows nothing of the connections accepted since, nor of those that went
    // idle: gather again when it has no candidate left, or only ones that are not idle (then at
    // most every kEvictionRegather, so that newcomers that all start a request and stall cost
    // no sort each).
    if (candidate && (candidate->rank == 0 || now - gathered_at_ < kEvictionRegather)) {
      return connection;
    }
    gather(now);
    fresh = true;
  }
}

bool Evictions::close_one(const std::string* peer, Clock::time_point now) {
  Connection* connection = next(peer, now);
  if (connection) state_.close(*connection);
  return connection != nullptr;
}

void TransportState::run() {
  std::array<platform::Poller::Event, 128> events;
  next_sweep = Clock::now() + sweep_interval;
  const int sweep_ms = static_cast<int>(std::max<long long>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(sweep_interval).count()));
  while (!stopping.load(std::memory_order_acquire)) {
    int timeout_ms = -1;
    if (!connections.empty() || listener_resting) timeout_ms = sweep_ms;
    std::size_t count = poller.wait(events, timeout_ms);
    Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
      std::uint64_t token = events[i].token;
      if (token == kListenerToken) {
        accept_all(now);
      } else if (token == kWakeupToken) {
        wakeup.drain();
      } else if (auto found = connections.find(token); found != connections.end()) {
        read_from(*found->second, now);
      }
    }
    take_back(now);
    if (now >= next_sweep) {
      sweep(now);
      next_sweep = now + sweep_interval;
    }
  }
}

void TransportState::rest_listener(Clock::time_point until) {
  poller.remove(listener.handle());
  listener_resting = true;
  listener_rests_until = until;
}

void TransportState::accept_all(Clock::time_point now) {
  for (;;) {
    if (connections.size() >= caps.total && !evictions.next(nullptr, now)) {
      // Every connection is held by a worker: they come back soon, so wait a moment, leaving
      // newcomers in the backlog.
      return rest_listener(now + kAcceptPause);
    }
    platform::Accepted accepted;
    switch (platform::accept_connection(listener, accepted)) {
      case platform::AcceptOutcome::kAccepted: {
        // Room is made only for a connection that is there; the descriptor headroom below the
        // limit covers the moment both are open.
        if (connections.size() >= caps.total) evictions.close_one(nullptr, now);
        auto held = per_peer.find(accepted.peer);
        if (held != per_peer.end() && held->second >= caps.per_peer &&
            !evictions.close_one(&accepted.peer, now)) {
          break;  // every connection of this peer is held by a worker: this one goes unserved
        }
        auto connection = std::make_unique<Connection>(options.limits);
        connection->token = next_token++;
        connection->socket = std::move(accepted.socket);
        connection->peer = std::move(accepted.peer);
        connection->since = now;
        connection->deadline = now + timeouts.idle;
        if (!poller.add(connection->socket.handle(), connection->token)) break;
        ++per_peer[connection->peer];
        connections.emplace(connection->token, std::move(connection));
        break;
      }
      case platform::AcceptOutcome::kNoneWaiting:
        return;
      case platform::AcceptOutcome::kOutOfHandles:
        // Some other part of the process holds the descriptors the caps left over: make room if
        // a connection can go, else rest instead of spinning (the listener stays readable while
        // the backlog is full).
        if (evictions.close_one(nullptr, now)) break;
        return rest_listener(now + kAcceptPause);
      case platform::AcceptOutcome::kFailed:
        break;
    }
  }
}

void TransportState::read_from(Connection& connection, Clock::time_point now) {
  for (;;) {
    platform::IoResult result = platform::read_some(connection.socket, scratch);
    switch (result.kind) {
      case platform::IoResult::Kind::kWouldBlock:
        return watch(connection);
      case platform::IoResult::Kind::kEnd:
      case platform::IoResult::Kind::kError:
        return close(connection);
      case platform::IoResult::Kind::kData:
        break;
    }
    if (connection.phase.load(std::memory_order_acquire) == Connection::Phase::kLingering) {
      connection.dropped += result.bytes;
      if (connection.dropped > kLingerBytes) return close(connection);
    } else if (!consume(connection, std::string_view(scratch.data(), result.bytes), now)) {
      return;  // queued, refused or closed
    }
    // A short read has most likely emptied the socket; the poller reports anything later.
    if (result.bytes < scratch.size()) return watch(connection);
  }
}

bool TransportState::consume(Connection& connection, std::string_view bytes,
                             Clock::time_point now) {
  using Phase = http::RequestParser::Phase;
  for (;;) {
    const Phase before = connection.parser.phase();
    const std::size_t used = connection.parser.feed(bytes);
    bytes.remove_prefix(used);
    const Phase after = connection.parser.phase();
    if (before == Phase::kIdle && after != Phase::kIdle) {
      // The request's first byte: from now on its head and body have this long, all told.
      connection.since = now;
      connection.deadline = now + timeouts.request;
    }
    switch (after) {
      case Phase::kComplete:
        connection.ahead.append(bytes);
        dispatch(connection);
        return false;
      case Phase::kFailed:
        refuse(connection, HttpAnswer{connection.parser.failure_status(), "", {}, ""}, now);
        return false;
      case Phase::kBody:
        // The parser stops at the end of a head that announces a body: the head is judged
        // before the first byte of the body is taken.
        if (!connection.head_judged) {
          connection.head_judged = true;
          if (!judge_head(connection, now)) return false;
        }
        if (bytes.empty()) return true;
        // A parser in its body always takes what it is given; should it not, give up rather
        // than spin.
        if (used == 0 && before == Phase::kBody) {
          close(connection);
          return false;
        }
        continue;  // the body's bytes in this read
      case Phase::kHead:
      case Phase::kIdle:
        return true;
    }
  }
}

bool TransportState::judge_head(Connection& connection, Clock::time_point now) {
  if (options.check_head) {
    std::optional<HttpAnswer> refusal;
    try {
      refusal = options.check_head(connection.peer, connection.parser.head());
    } catch (const std::exception&) {
      refusal = HttpAnswer{500, "", {}, ""};
    }
    if (refusal) {
      refuse(connection, *refusal, now);
      return false;
    }
  }
  if (connection.parser.expects_continue() && !connection.continue_sent) {
    // The client holds the body back until told to go on. A socket too full for these few bytes
    // belongs to a client that does not read its answers: give it up.
    if (!platform::write_now(connection.socket, "HTTP/1.1 100 Continue\r\n\r\n")) {
      close(connection);
      return false;
    }
    connection.continue_sent = true;
  }
  return true;
}

void TransportState::dispatch(Connection& connection) {
  connection.phase.store(Connection::Phase::kBusy, std::memory_order_relaxed);
  connection.continue_sent = false;
  connection.head_judged = false;
  Queued item{&connection, connection.parser.take()};
  {
    std::lock_guard lock(queue_mutex);
    queue.push_back(std::move(item));
  }
  queue_ready.notify_one();
}

void TransportState::refuse(Connection& connection, const HttpAnswer& answer,
                            Clock::time_point now) {
  const http::Request& head = connection.parser.head();
  std::string bytes = response_head(answer.status, answer.content_type, answer.headers,
                                    answer.body.size(), false, 1);
  if (head.method != "HEAD") bytes += answer.body;
  // An answer of a few hundred bytes fits an empty socket buffer; a client that filled its own
  // is not reading and is given up.
  if (!platform::write_now(connection.socket, bytes)) return close(connection);
  linger(connection, now);
}

void TransportState::linger(Connection& connection, Clock::time_point now) {
  // Closing with unread input would reset the connection, and the client could lose the answer
  // it has not read yet. Shut the sending side and wait for the client to close instead; what it
  // still sends is read and dropped (kLingerBytes at the most).
  platform::shutdown_sending(connection.socket);
  connection.phase.store(Connection::Phase::kLingering, std::memory_order_relaxed);
  connection.since = now;
  connection.deadline = now + timeouts.linger;
  connection.ahead.clear();
  connection.ahead.shrink_to_fit();
  watch(connection);
}

void TransportState::watch(Connection& connection) {
  if (!poller.rearm(connection.socket.handle(), connection.token)) close(connection);
}

void TransportState::close(Connection& connection) {
  if (auto found = per_peer.find(connection.peer);
      found != per_peer.end() && --found->second == 0) {
    per_peer.erase(found);
  }
  // Out of the poller before the socket closes: the system may hand its handle to the next one.
  poller.remove(connection.socket.handle());
  connections.erase(connection.token);
}

void TransportState::take_back(Clock::time_point now) {
  std::vector<Returned> batch;
  {
    std::lock_guard lock(returned_mutex);
    batch.swap(returned);
  }
  for (const Returned& item : batch) {
    Connection& connection = *item.connection;
    if (item.close) {
      linger(connection, now);
      continue;
    }
    connection.phase.store(Connection::Phase::kReading, std::memory_order_relaxed);
    connection.since = now;
    connection.deadline = now + timeouts.idle;
    if (connection.ahead.empty()) {
      watch(connection);
      continue;
    }
    std::string ahead = std::move(connection.ahead);
    connection.ahead.clear();
    if (consume(connection, ahead, now)) watch(connection);
  }
}

void TransportState::sweep(Clock::time_point now) {
  // accept_all rests the listener again if there is still no room.
  if (listener_resting && now >= listener_rests_until) {
    listener_resting = !poller.add(listener.handle(), kListenerToken, true).has_value();
  }
  for (auto it = connections.begin(); it != connections.end();) {
    Connection& connection = *it->second;
    ++it;
    if (connection.phase.load(std::memory_order_acquire) != Connection::Phase::kBusy &&
        now >= connection.deadline) {
      close(connection);
    }
  }
}

void TransportState::finish(Connection* connection, bool keep_alive) {
  if (keep_alive && connection->ahead.empty()) {
    // The common case, settled here without waking the component's thread: watch the
    // connection for its next request. From the rearm on, the connection is that thread's
    // again, so nothing here may touch it afterwards. Should the rearm fail, the connection is
    // never reported and the idle timeout closes it.
    const platform::NativeHandle handle = connection->socket.handle();
    const std::uint64_t token = connection->token;
    const Clock::time_point now = Clock::now();
    connection->since = now;
    connection->deadline = now + timeouts.idle;
    connection->phase.store(Connection::Phase::kReading, std::memory_order_release);
    (void)poller.rearm(handle, token);
    return;
  }
  hand_back(connection, !keep_alive);
}

void TransportState::hand_back(Connection* connection, bool finished) {
  bool first;
  {
    std::lock_guard lock(returned_mutex);
    first = returned.empty();
    returned.push_back({connection, finished});
  }
  // Later ones find the component's thread already woken by the first.
  if (first) wakeup.signal();
}

}  // namespace http_detail

using http_detail::Connection;
using http_detail::TransportState;

HttpExchange::HttpExchange(TransportState* state, Connection* connection, http::Request request)
    : state_(state), connection_(connection), request_(std::move(request)) {}

HttpExchange::HttpExchange(HttpExchange&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)),
      connection_(other.connection_),
      request_(std::move(other.request_)) {}

HttpExchange::~HttpExchange() {
  if (state_) respond(500, "", {}, "");
}

const std::string& HttpExchange::peer() const {
  return connection_->peer;
}

bool HttpExchange::respond(int status, std::string_view content_type,
                           const std::vector<http::Field>& headers, std::string_view body) {
  TransportState* state = std::exchange(state_, nullptr);
  if (!state) return false;
  std::string head = http_detail::response_head(status, content_type, headers, body.size(),
                                                request_.keep_alive, request_.minor_version);
  // A HEAD answer announces the length of the body it leaves out.
  if (request_.method == "HEAD") body = {};
  const std::string_view pieces[] = {head, body};
  bool written = platform::write_all(connection_->socket, pieces, http_detail::kWriteStallMs);
  state->finish(connection_, written && request_.keep_alive);
  return written;
}

ConnectionCaps default_connection_caps(std::size_t descriptor_limit) {
  constexpr std::size_t kMinimum = 16;
  constexpr std::size_t kMost = 16384;
  const std::size_t reserve = 128 + descriptor_limit / 8;
  ConnectionCaps caps;
  caps.total = descriptor_limit > reserve + kMinimum ? std::min(descriptor_limit - reserve, kMost)
                                                     : kMinimum;
  caps.per_peer = caps.total * 3 / 4;
  return caps;
}

Result<std::unique_ptr<HttpTransport>> HttpTransport::start(std::uint16_t port,
                                                            HttpOptions options) {
  MURMEL_ASSIGN_OR_RETURN(auto listener, platform::listen_loopback(port));
  MURMEL_ASSIGN_OR_RETURN(auto poller, platform::Poller::create());
  MURMEL_ASSIGN_OR_RETURN(auto wakeup, platform::Wakeup::create());
  MURMEL_RETURN_IF_ERROR(poller.add(listener.handle(), http_detail::kListenerToken, true));
  MURMEL_RETURN_IF_ERROR(poller.add(wakeup.handle(), http_detail::kWakeupToken, true));
  auto state = std::make_unique<TransportState>(std::move(listener), std::move(poller),
                                                std::move(wakeup), std::move(options));
  std::unique_ptr<HttpTransport> transport(new HttpTransport(std::move(state)));
  return transport;
}

HttpTransport::HttpTransport(std::unique_ptr<TransportState> state)
    : state_(std::move(state)), port_(platform::local_port(state_->listener)) {
  state_->thread = std::thread([state = state_.get()] { state->run(); });
}

HttpTransport::~HttpTransport() {
  stop();
}

ConnectionCaps HttpTransport::caps() const {
  return state_->caps;
}

std::optional<HttpExchange> HttpTransport::next_request() {
  std::unique_lock lock(state_->queue_mutex);
  state_->queue_ready.wait(lock, [this] { return state_->stopped || !state_->queue.empty(); });
  if (state_->stopped) return std::nullopt;
  TransportState::Queued item = std::move(state_->queue.front());
  state_->queue.pop_front();
  return HttpExchange(state_.get(), item.connection, std::move(item.request));
}

void HttpTransport::stop() {
  if (state_->stopping.exchange(true)) return;
  state_->wakeup.signal();
  if (state_->thread.joinable()) state_->thread.join();
  {
    std::lock_guard lock(state_->queue_mutex);
    state_->stopped = true;
  }
  state_->queue_ready.notify_all();
}

}  // namespace murmel
