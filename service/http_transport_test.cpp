/*
 * Runs HttpTransport end to end over real loopback sockets. Each test starts a transport on a free
 * port, drives it through Client objects that write raw HTTP bytes and split replies by their
 * Content-Length, and takes requests with next_request(). Requests are answered with
 * answer_with_target, which echoes the request target as the body, so each reply shows which
 * request it belongs to. Tests that depend on timing shorten the timeouts through with_timeouts or
 * with_caps, and wait far longer than those timeouts before they judge a close.
 */
#include "service/http_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/tcp.h"

namespace murmel {
namespace {

using namespace std::chrono_literals;

// A blocking test client on one loopback socket. buffer_ keeps bytes that were read but not yet
// consumed, and read_exactly() and responses() share it, so bytes left over by one call are seen
// by the next.
class Client {
 public:
  explicit Client(std::uint16_t port, std::string_view source = {}) {
    // A failed connect is recorded as a test failure, but the object is still built with socket_
    // as it was initialised, so later calls on it fail visibly instead of crashing.
    auto socket = platform::connect_loopback(port, source);
    EXPECT_TRUE(socket) << socket.error();
    if (socket) socket_ = std::move(*socket);
  }
  void send(std::string_view bytes) {
    // write_all takes a sequence of pieces, so the single string is wrapped in a one-element
    // array.
    const std::string_view pieces[] = {bytes};
    EXPECT_TRUE(platform::write_all(socket_, pieces, 5000));
  }
  // Sends without expecting success: the server may have closed the connection.
  bool try_send(std::string_view bytes) {
    const std::string_view pieces[] = {bytes};
    return platform::write_all(socket_, pieces, 5000);
  }
  // Whether the server ends the connection within `ms` milliseconds; what it sends meanwhile is
  // dropped.
  bool closed_within(int ms) {
    // Anything received before the deadline is read and dropped. A read that yields no data (end
    // of stream or an error) counts as a close. For a server that writes an answer and then
    // closes, the first read gets data, and the next wait sees the end of the stream and returns
    // true.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // A remaining time of zero or less means the deadline has passed, so wait_readable is never
      // called with a time that is not positive.
      if (left.count() <= 0 || !platform::wait_readable(socket_, static_cast<int>(left.count()))) {
        return false;
      }
      char chunk[4096];
      if (platform::read_some(socket_, chunk).kind != platform::IoResult::Kind::kData) return true;
    }
  }
  // Stops early when the connection ends, so a short string comes back and fails the caller's
  // comparison instead of hanging. Bytes beyond `count` stay in buffer_ for later calls.
  std::string read_exactly(std::size_t count) {
    while (buffer_.size() < count) {
      char chunk[4096];
      auto result = platform::read_some(socket_, chunk);
      if (result.kind != platform::IoResult::Kind::kData) break;
      buffer_.append(chunk, result.bytes);
    }
    std::string out = buffer_.substr(0, count);
    buffer_.erase(0, out.size());
    return out;
  }
  // Reads until `count` complete responses (each framed by its Content-Length) have arrived, or
  // the server closes; returns them whole.
  std::vector<std::string> responses(std::size_t count) {
    std::vector<std::string> out;
    while (out.size() < count) {
      // Since earlier responses were erased from buffer_, the first blank line and the first
      // Content-Length belong to the response at the front.
      auto end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto length_at = buffer_.find("Content-Length: ");
        // 16 is the length of "Content-Length: ". For "...Content-Length: 3\r\n\r\n/a1" the
        // response spans end + 4 + 3 bytes.
        std::size_t length = std::stoul(buffer_.substr(length_at + 16));
        // An incomplete body falls through to read more bytes, and the framing is checked again on
        // the next pass.
        if (buffer_.size() >= end + 4 + length) {
          out.push_back(buffer_.substr(0, end + 4 + length));
          buffer_.erase(0, end + 4 + length);
          continue;
        }
      }
      char chunk[4096];
      auto result = platform::read_some(socket_, chunk);
      if (result.kind != platform::IoResult::Kind::kData) break;
      buffer_.append(chunk, result.bytes);
    }
    return out;
  }

 private:
  platform::Socket socket_;
  std::string buffer_;
};

// Assumes one whole response: everything after its first blank line.
std::string body_of(const std::string& response) {
  return response.substr(response.find("\r\n\r\n") + 4);
}

// The X-Seen header lets tests check where caller headers go: after Content-Type and before
// Content-Length. The result of respond is ignored, and the tests check what the client receives
// instead.
void answer_with_target(HttpExchange& exchange) {
  exchange.respond(200, "text/plain", {{"X-Seen", "yes"}}, exchange.request().target);
}

TEST(HttpTransport, OneRequestPerConnectionInFlightOthersServedMeanwhile) {
  auto transport = HttpTransport::start(0);
  ASSERT_TRUE(transport) << transport.error();
  Client a((*transport)->port());
  // Both requests go out in one write. /a2 stays buffered on connection a until /a1 is answered.
  a.send("GET /a1 HTTP/1.1\r\nHost: x\r\n\r\nGET /a2 HTTP/1.1\r\nHost: x\r\n\r\n");
  auto first = (*transport)->next_request();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->request().target, "/a1");
  EXPECT_EQ(first->peer(), "127.0.0.1");

  // While /a1 is unanswered, /a2 waits with its connection; another client's request does not.
  Client b((*transport)->port());
  b.send("GET /b1 HTTP/1.1\r\nHost: x\r\n\r\n");
  // /a2 is not queued yet, so the next request taken is the one from b.
  auto second = (*transport)->next_request();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->request().target, "/b1");

  // Answering /a1 lets the transport read the buffered /a2, which only then joins the queue.
  answer_with_target(*first);
  auto third = (*transport)->next_request();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->request().target, "/a2");
  answer_with_target(*third);
  answer_with_target(*second);

  auto answers = a.responses(2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[0].starts_with("HTTP/1.1 200 OK\r\n")) << answers[0];
  // For the body "/a1", Content-Length is 3, and the custom header sits between the two fields the
  // transport writes.
  EXPECT_NE(answers[0].find("Content-Type: text/plain\r\nX-Seen: yes\r\nContent-Length: 3\r\n"),
            std::string::npos)
      << answers[0];
  EXPECT_EQ(body_of(answers[0]), "/a1");
  EXPECT_EQ(body_of(answers[1]), "/a2");
  auto from_b = b.responses(1);
  ASSERT_EQ(from_b.size(), 1u);
  EXPECT_EQ(body_of(from_b[0]), "/b1");
}

TEST(HttpTransport, AnswersEndTheConnectionWhenTheClientAsks) {
  auto transport = HttpTransport::start(0);
  ASSERT_TRUE(transport) << transport.error();
  struct Case {
    std::string request;
    bool closes;
  };
  // Whether an answer closes follows the request: an explicit close or HTTP/1.0 without keep-alive
  // closes, while HTTP/1.1 by default or 1.0 with keep-alive stays open.
  const Case cases[] = {
      {"GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true},
      {"GET /x HTTP/1.0\r\n\r\n", true},
      {"GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
      {"GET /x HTTP/1.1\r\nHost: x\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Client client((*transport)->port());
    // A second request pipelined behind the first is served only if the first answer leaves the
    // connection open. It asks for a close itself, so every case ends with a closed connection.
    client.send(c.request + "GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto exchange = (*transport)->next_request();
    ASSERT_TRUE(exchange);
    answer_with_target(*exchange);
    if (!c.closes) {
      auto next = (*transport)->next_request();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->request().target, "/next");
      answer_with_target(*next);
    }
    // Reads to the end: a closed connection yields only the first answer.
    auto answers = client.responses(3);
    ASSERT_EQ(answers.size(), c.closes ? 1u : 2u);
    EXPECT_EQ(answers[0].find("Connection: close") != std::string::npos, c.closes);
  }
}

TEST(HttpTransport, RefusalsAnswerAndClose) {
  auto transport = HttpTransport::start(0);
  ASSERT_TRUE(transport) << transport.error();
  struct Case {
    std::string request;
    std::string status_line;
  };
  // Every case is refused by the parser on the transport's own thread, so no next_request() call
  // is involved. The oversized Content-Length is refused from the head alone, with no body bytes
  // sent.
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 67108865\r\n\r\n",
       "HTTP/1.1 413 Content Too Large"},
      {"GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 414 URI Too Long"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(70000, 'b') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status_line);
    Client client((*transport)->port());
    client.send(c.request);
    // Asking for two replies shows that the refusal is the only one before the close.
    auto answers = client.responses(2);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].starts_with(c.status_line + "\r\n")) << answers[0];
    EXPECT_NE(answers[0].find("Connection: close\r\n"), std::string::npos);
  }
}

TEST(HttpTransport, ContinueBodiesAndHead) {
  auto transport = HttpTransport::start(0);
  ASSERT_TRUE(transport) << transport.error();
  Client client((*transport)->port());
  // The client waits for the interim answer before it sends the body.
  client.send(
      "POST /upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  // 25 bytes is exactly the interim answer. The transport sends it before reading the body, and
  // only then does the client send "body".
  EXPECT_EQ(client.read_exactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
  client.send("body");
  auto upload = (*transport)->next_request();
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->request().method, "POST");
  EXPECT_EQ(upload->request().body, "body");
  answer_with_target(*upload);
  EXPECT_EQ(body_of(client.responses(1).at(0)), "/upload");

  client.send(
      "POST /chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
      "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  auto chunked = (*transport)->next_request();
  ASSERT_TRUE(chunked);
  // The chunked framing is removed, leaving only the chunk data as the body.
  EXPECT_EQ(chunked->request().body, "abc");
  answer_with_target(*chunked);
  EXPECT_EQ(body_of(client.responses(1).at(0)), "/chunked");

  // A HEAD answer announces its length but carries no body: the next answer follows at once.
  client.send("HEAD /h HTTP/1.1\r\nHost: x\r\n\r\nGET /after HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 2; ++i) {
    auto exchange = (*transport)->next_request();
    ASSERT_TRUE(exchange);
    answer_with_target(*exchange);
  }
  // Content-Length 2 is the length of "/h", but no body follows. It is read with read_exactly
  // because responses() would take the next two bytes as this answer's body.
  const std::string head_answer =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Seen: yes\r\nContent-Length: 2\r\n\r\n";
  EXPECT_EQ(client.read_exactly(head_answer.size()), head_answer);
  EXPECT_EQ(body_of(client.responses(1).at(0)), "/after");
}

TEST(HttpTransport, DroppedExchangeAnswers500AndStopWakesWaiters) {
  auto transport = HttpTransport::start(0);
  ASSERT_TRUE(transport) << transport.error();
  Client client((*transport)->port());
  client.send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  { auto dropped = (*transport)->next_request(); }
  auto answers = client.responses(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].starts_with("HTTP/1.1 500 ")) << answers[0];

  // A worker waiting for the next request learns that there will be none.
  bool got_request = true;
  std::thread waiter([&] { got_request = (*transport)->next_request().has_value(); });
  (*transport)->stop();
  waiter.join();
  EXPECT_FALSE(got_request);
}

HttpOptions with_timeouts(std::chrono::milliseconds idle, std::chrono::milliseconds request,
                          std::chrono::milliseconds linger) {
  HttpOptions options;
  // The aggregate order is idle, request, linger.
  options.timeouts = HttpTimeouts{idle, request, linger};
  return options;
}

TEST(HttpTransport, SilentAndStalledClientsAreClosed) {
  auto transport = HttpTransport::start(0, with_timeouts(200ms, 400ms, 200ms));
  ASSERT_TRUE(transport) << transport.error();
  const std::uint16_t port = (*transport)->port();
  Client silent(port);
  // After its answer, this connection is idle again, and the idle timeout of 200 ms applies to it
  // as well.
  Client answered(port);
  answered.send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  {
    auto exchange = (*transport)->next_request();
    ASSERT_TRUE(exchange);
    answer_with_target(*exchange);
  }
  Client stalled(port);
  // Only 3 of the 10 announced body bytes arrive, so the request deadline of 400 ms ends this
  // connection.
  stalled.send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_TRUE(silent.closed_within(5000));
  // The answer is read first, because closed_within() would drop it.
  EXPECT_EQ(answered.responses(1).size(), 1u);
  EXPECT_TRUE(answered.closed_within(5000));
  EXPECT_TRUE(stalled.closed_within(5000));
}

// Sends `first`, then one byte of `drip` every 50 ms, until the server closes the connection or
// `drip` runs out; returns how long the connection lasted after `first`.
std::chrono::milliseconds trickle(std::uint16_t port, const std::string& first,
                                  const std::string& drip) {
  Client client(port);
  auto start = std::chrono::steady_clock::now();
  // The time counts from before the first send. The loop ends when the server closes, a write
  // fails, or all of `drip` is sent, which takes about 60 × 50 ms = 3 s.
  bool open = client.try_send(first);
  for (std::size_t i = 0; open && i < drip.size(); ++i) {
    // Stop as soon as the server has closed; dropping what it sent meanwhile.
    if (client.closed_within(50)) break;
    open = client.try_send(drip.substr(i, 1));
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

TEST(HttpTransport, ARequestHasADeadlineHoweverSteadilyItsBytesCome) {
  // Bytes every 50 ms, well inside any pause a per-byte timer would allow: only the deadline of
  // 300 ms from the first byte ends these requests, each after 3 s of dripping at the most.
  auto transport = HttpTransport::start(0, with_timeouts(5000ms, 300ms, 200ms));
  ASSERT_TRUE(transport) << transport.error();
  const std::uint16_t port = (*transport)->port();
  std::chrono::milliseconds body{}, head{};
  std::thread slow_body([&] {
    body = trickle(port, "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 60\r\n\r\n",
                   std::string(60, 'b'));
  });
  std::thread slow_head(
      [&] { head = trickle(port, "GET /slow HTTP/1.1\r\n", std::string(60, 'h')); });
  slow_body.join();
  slow_head.join();
  // At least 250 ms (the 300 ms deadline less some slack) and under 1500 ms, well short of the
  // roughly 3 s of a full drip and of the 5 s idle timeout. So only the request deadline can have
  // ended the connection.
  for (auto lasted : {body, head}) {
    EXPECT_GE(lasted, 250ms);
    EXPECT_LT(lasted, 1500ms);
  }
  // A body that outlived its deadline would be a request waiting in the queue now.
  if (HasFailure()) return;

  // A request that is in before its deadline is served as ever.
  Client quick(port);
  quick.send("POST /quick HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n");
  // A pause of 100 ms keeps the whole request inside its 300 ms deadline.
  std::this_thread::sleep_for(100ms);
  quick.send("ok");
  auto exchange = (*transport)->next_request();
  ASSERT_TRUE(exchange);
  EXPECT_EQ(exchange->request().body, "ok");
  answer_with_target(*exchange);
  EXPECT_EQ(body_of(quick.responses(1).at(0)), "/quick");
}

// Long timeouts, so that within a test only a cap can close a connection.
HttpOptions with_caps(std::size_t total, std::size_t per_peer) {
  HttpOptions options;
  options.timeouts.idle = 10s;
  options.timeouts.request = 10s;
  options.max_connections = total;
  options.max_per_peer = per_peer;
  return options;
}

TEST(HttpTransport, DefaultCapsFitTheDescriptorLimit) {
  // Worked case for a limit of 1024: 1024 − 1024/8 − 128 = 768 in total, and 768 × 3/4 = 576 per
  // peer.
  EXPECT_EQ(default_connection_caps(1024).total, 768u);
  EXPECT_EQ(default_connection_caps(1024).per_peer, 576u);
  // 20000 − 2500 − 128 = 17372, which is held to the most of 16384. The largest size_t also gives
  // 16384.
  EXPECT_EQ(default_connection_caps(20000).total, 16384u);
  EXPECT_EQ(default_connection_caps(std::size_t(-1)).total, 16384u);
  // With a limit of 100 the reserve alone exceeds it, and the caps still come out as 16.
  EXPECT_EQ(default_connection_caps(100).total, 16u);
  auto transport = HttpTransport::start(0);
  ASSERT_TRUE(transport) << transport.error();
  EXPECT_EQ((*transport)->caps().total,
            default_connection_caps(platform::descriptor_limit()).total);
  // The total stays below the descriptor limit, leaving room for the listener and the program's
  // other descriptors.
  EXPECT_LT((*transport)->caps().total, platform::descriptor_limit());
}

TEST(HttpTransport, AtTheCapTheOldestIdleConnectionGoesAndANewcomerIsServed) {
  auto transport = HttpTransport::start(0, with_caps(8, 8));
  ASSERT_TRUE(transport) << transport.error();
  const std::uint16_t port = (*transport)->port();
  // The oldest connection has begun a request; the seven after it are idle.
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<Client>(port));
    // held[0] sends only a request line, so its request is in progress. held[1] to held[7] stay
    // idle, and all eight together fill the cap.
    if (i == 0) held[0]->send("GET /begun HTTP/1.1\r\n");
  }
  std::this_thread::sleep_for(200ms);  // for the transport to accept them all and read the first
  // Newcomers stay open too, idle after their answer, but newer than the rest.
  std::vector<std::unique_ptr<Client>> newcomers;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    // Each newcomer is connection number nine, which forces one close. After its answer it is idle
    // too, but newer than every held client.
    Client& fresh = *newcomers.emplace_back(std::make_unique<Client>(port));
    fresh.send("GET /fresh HTTP/1.1\r\nHost: x\r\n\r\n");
    auto exchange = (*transport)->next_request();
    ASSERT_TRUE(exchange);
    EXPECT_EQ(exchange->request().target, "/fresh");
    answer_with_target(*exchange);
    EXPECT_EQ(body_of(fresh.responses(1).at(0)), "/fresh");
    // The idle ones go, oldest first; the one with a request coming in is spared while there
    // are idle ones.
    EXPECT_TRUE(held[round]->closed_within(2000));
  }
  // held[0] survives because idle connections were still there to close. held[3] onwards and the
  // newcomers stay open.
  EXPECT_FALSE(held[0]->closed_within(100));
  for (int i = 3; i < 8; ++i) EXPECT_FALSE(held[i]->closed_within(20)) << i;
  for (auto& newcomer : newcomers) EXPECT_FALSE(newcomer->closed_within(20));
}

TEST(HttpTransport, ConnectionsHeldByWorkersAreNeverClosedForNewcomers) {
  auto transport = HttpTransport::start(0, with_caps(4, 4));
  ASSERT_TRUE(transport) << transport.error();
  const std::uint16_t port = (*transport)->port();
  std::vector<std::unique_ptr<Client>> clients;
  // Each of the four connections has its request taken and unanswered, so none of them may be
  // closed for a newcomer.
  std::vector<HttpExchange> taken;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    clients.back()->send("GET /busy HTTP/1.1\r\nHost: x\r\n\r\n");
    auto exchange = (*transport)->next_request();
    ASSERT_TRUE(exchange);
    taken.push_back(std::move(*exchange));
  }
  Client fresh(port);
  fresh.send("GET /fresh HTTP/1.1\r\nHost: x\r\n\r\n");
  auto next = std::async(std::launch::async, [&] { return (*transport)->next_request(); });
  // With no connection that can be closed, the newcomer's request is not queued.
  EXPECT_EQ(next.wait_for(400ms), std::future_status::timeout);
  // Once one answer is written, that connection is idle and makes room.
  answer_with_target(taken[0]);
  if (next.wait_for(3s) != std::future_status::ready) {
    ADD_FAILURE() << "the newcomer was not served";
    // stop() lets the blocked next_request() inside std::async return, since the future's
    // destructor waits for that call to finish.
    for (auto& exchange : taken) answer_with_target(exchange);
    (*transport)->stop();
    return;
  }
  auto exchange = next.get();
  ASSERT_TRUE(exchange);
  EXPECT_EQ(exchange->request().target, "/fresh");
  answer_with_target(*exchange);
  // The answer was written in full before the connection was closed to make room.
  EXPECT_EQ(clients[0]->responses(1).size(), 1u);
  for (std::size_t i = 1; i < taken.size(); ++i) {
    answer_with_target(taken[i]);
    EXPECT_EQ(body_of(clients[i]->responses(1).at(0)), "/busy");
  }
}

TEST(HttpTransport, OnePeerMeetsItsOwnCapNotTheOthers) {
  // Another loopback address stands for another peer.
  {
    auto probe = platform::connect_loopback(1, "127.0.0.2");
    if (!probe && probe.error().find("Cannot assign") != std::string::npos) {
      GTEST_SKIP() << "127.0.0.2 is not usable here";
    }
  }
  auto transport = HttpTransport::start(0, with_caps(100, 3));
  ASSERT_TRUE(transport) << transport.error();
  const std::uint16_t port = (*transport)->port();
  // This is the oldest idle connection overall, but it belongs to another peer.
  Client other(port, "127.0.0.2");  // the oldest of all
  std::vector<std::unique_ptr<Client>> mine;
  for (int i = 0; i < 3; ++i) mine.push_back(std::make_unique<Client>(port, "127.0.0.1"));
  Client fresh(port, "127.0.0.1");
  fresh.send("GET /fresh HTTP/1.1\r\nHost: x\r\n\r\n");
  auto exchange = (*transport)->next_request();
  ASSERT_TRUE(exchange);
  EXPECT_EQ(exchange->peer(), "127.0.0.1");
  answer_with_target(*exchange);
  EXPECT_TRUE(mine[0]->closed_within(2000));
  EXPECT_FALSE(other.closed_within(100));
  EXPECT_FALSE(mine[1]->closed_within(20));
}

TEST(HttpTransport, AHeadIsJudgedBeforeItsBodyIsRead) {
  std::atomic<int> judged{0};
  HttpOptions options;
  // Runs on the transport's thread. The counter is atomic because the test thread reads it.
  options.check_head = [&](const std::string& peer,
                           const http::Request& head) -> std::optional<HttpAnswer> {
    ++judged;
    EXPECT_EQ(peer, "127.0.0.1");
    EXPECT_TRUE(head.body.empty());
    if (head.target == "/ok") return std::nullopt;
    return HttpAnswer{403, "application/json", {{"X-Why", "refused"}}, R"({"no":1})"};
  };
  auto transport = HttpTransport::start(0, std::move(options));
  ASSERT_TRUE(transport) << transport.error();
  const std::uint16_t port = (*transport)->port();

  // Refused from the head alone: no byte of the 60 MB body is ever sent, and no interim answer.
  for (std::string expect : {"", "Expect: 100-continue\r\n"}) {
    SCOPED_TRACE(expect);
    Client client(port);
    client.send("POST /no HTTP/1.1\r\nHost: x\r\n" + expect + "Content-Length: 60000000\r\n\r\n");
    auto answers = client.responses(2);
    ASSERT_EQ(answers.size(), 1u);
    // Content-Length 8 is the length of {"no":1}, and Connection: close follows because the
    // request was refused.
    EXPECT_TRUE(
        answers[0].starts_with("HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\n"
                               "X-Why: refused\r\nContent-Length: 8\r\nConnection: close\r\n"))
        << answers[0];
    EXPECT_EQ(body_of(answers[0]), R"({"no":1})");
  }
  // Over the 64 MiB cap, the parser's 413 comes first, as soon as the head is in.
  {
    Client client(port);
    // The parser refuses this length before check_head sees the head, so the counter does not
    // change.
    client.send("POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 70000000\r\n\r\n");
    auto answers = client.responses(2);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].starts_with("HTTP/1.1 413 ")) << answers[0];
  }
  // Only the two /no heads were judged.
  EXPECT_EQ(judged.load(), 2);

  // A head that passes is told to go on, and its body is read; requests without a body are not
  // shown to the check at all.
  Client client(port);
  client.send("POST /ok HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  EXPECT_EQ(client.read_exactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
  // The body and the next request arrive in one write, and the transport splits them at the
  // announced length of 4.
  client.send("bodyGET /plain HTTP/1.1\r\nHost: x\r\n\r\n");
  for (const char* target : {"/ok", "/plain"}) {
    auto exchange = (*transport)->next_request();
    ASSERT_TRUE(exchange);
    EXPECT_EQ(exchange->request().target, target);
    if (exchange->request().target == "/ok") {
      EXPECT_EQ(exchange->request().body, "body");
    }
    answer_with_target(*exchange);
  }
  EXPECT_EQ(client.responses(2).size(), 2u);
  // /ok was judged, and /plain, which has no body, was not.
  EXPECT_EQ(judged.load(), 3);
}

TEST(HttpTransport, HostIsRequiredOnceInHttp11) {
  auto transport = HttpTransport::start(0);
  ASSERT_TRUE(transport) << transport.error();
  for (std::string request :
       {"GET / HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n"}) {
    Client client((*transport)->port());
    client.send(request);
    auto answers = client.responses(2);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].starts_with("HTTP/1.1 400 Bad Request\r\n")) << answers[0];
  }
}

TEST(HttpTransport, SecondListenerOnThePortFails) {
  auto first = HttpTransport::start(0);
  ASSERT_TRUE(first) << first.error();
  auto second = HttpTransport::start((*first)->port());
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("127.0.0.1:" + std::to_string((*first)->port())), std::string::npos)
      << second.error();
}

}  // namespace
}  // namespace murmel
