#include "service/http_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/tcp.h"

namespace murmel {
namespace {

class Client {
 public:
  explicit Client(std::uint16_t port) {
    auto socket = platform::connect_loopback(port);
    EXPECT_TRUE(socket) << socket.error();
    if (socket) socket_ = std::move(*socket);
  }
  void send(std::string_view bytes) {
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
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !platform::wait_readable(socket_, static_cast<int>(left.count()))) {
        return false;
      }
      char chunk[4096];
      if (platform::read_some(socket_, chunk).kind != platform::IoResult::Kind::kData) return true;
    }
  }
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
      auto end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto length_at = buffer_.find("Content-Length: ");
        std::size_t length = std::stoul(buffer_.substr(length_at + 16));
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

std::string body_of(const std::string& response) {
  return response.substr(response.find("\r\n\r\n") + 4);
}

void answer_with_target(HttpExchange& exchange) {
  exchange.respond(200, "text/plain", {{"X-Seen", "yes"}}, exchange.request().target);
}

TEST(HttpTransport, OneRequestPerConnectionInFlightOthersServedMeanwhile) {
  auto transport = HttpTransport::start(0);
  ASSERT_TRUE(transport) << transport.error();
  Client a((*transport)->port());
  a.send("GET /a1 HTTP/1.1\r\n\r\nGET /a2 HTTP/1.1\r\n\r\n");
  auto first = (*transport)->next_request();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->request().target, "/a1");
  EXPECT_EQ(first->peer(), "127.0.0.1");

  // While /a1 is unanswered, /a2 waits with its connection; another client's request does not.
  Client b((*transport)->port());
  b.send("GET /b1 HTTP/1.1\r\n\r\n");
  auto second = (*transport)->next_request();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->request().target, "/b1");

  answer_with_target(*first);
  auto third = (*transport)->next_request();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->request().target, "/a2");
  answer_with_target(*third);
  answer_with_target(*second);

  auto answers = a.responses(2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[0].starts_with("HTTP/1.1 200 OK\r\n")) << answers[0];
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
  const Case cases[] = {
      {"GET /x HTTP/1.1\r\nConnection: close\r\n\r\n", true},
      {"GET /x HTTP/1.0\r\n\r\n", true},
      {"GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
      {"GET /x HTTP/1.1\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Client client((*transport)->port());
    client.send(c.request + "GET /next HTTP/1.1\r\nConnection: close\r\n\r\n");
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
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /x HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n", "HTTP/1.1 413 Content Too Large"},
      {"GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414 URI Too Long"},
      {"GET / HTTP/1.1\r\nX: " + std::string(70000, 'b') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"POST /x HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 501 Not Implemented"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status_line);
    Client client((*transport)->port());
    client.send(c.request);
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
  client.send("POST /upload HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  EXPECT_EQ(client.read_exactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
  client.send("body");
  auto upload = (*transport)->next_request();
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->request().method, "POST");
  EXPECT_EQ(upload->request().body, "body");
  answer_with_target(*upload);
  EXPECT_EQ(body_of(client.responses(1).at(0)), "/upload");

  client.send("POST /chunked HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  auto chunked = (*transport)->next_request();
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->request().body, "abc");
  answer_with_target(*chunked);
  EXPECT_EQ(body_of(client.responses(1).at(0)), "/chunked");

  // A HEAD answer announces its length but carries no body: the next answer follows at once.
  client.send("HEAD /h HTTP/1.1\r\n\r\nGET /after HTTP/1.1\r\n\r\n");
  for (int i = 0; i < 2; ++i) {
    auto exchange = (*transport)->next_request();
    ASSERT_TRUE(exchange);
    answer_with_target(*exchange);
  }
  const std::string head_answer =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Seen: yes\r\nContent-Length: 2\r\n\r\n";
  EXPECT_EQ(client.read_exactly(head_answer.size()), head_answer);
  EXPECT_EQ(body_of(client.responses(1).at(0)), "/after");
}

TEST(HttpTransport, DroppedExchangeAnswers500AndStopWakesWaiters) {
  auto transport = HttpTransport::start(0);
  ASSERT_TRUE(transport) << transport.error();
  Client client((*transport)->port());
  client.send("GET /x HTTP/1.1\r\n\r\n");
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

TEST(HttpTransport, SilentStalledAndTricklingClientsAreClosed) {
  using namespace std::chrono_literals;
  auto transport = HttpTransport::start(0, HttpTimeouts{200ms, 400ms, 200ms});
  ASSERT_TRUE(transport) << transport.error();
  const std::uint16_t port = (*transport)->port();
  Client silent(port);
  Client answered(port);
  answered.send("GET /x HTTP/1.1\r\n\r\n");
  {
    auto exchange = (*transport)->next_request();
    ASSERT_TRUE(exchange);
    answer_with_target(*exchange);
  }
  Client stalled(port);
  stalled.send("POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
  // A head that keeps coming, a line at a time, but never ends: it is the head's age that
  // counts, not the time since its last byte.
  Client trickling(port);
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    bool open = trickling.try_send("GET /slow HTTP/1.1\r\n");
    while (open && !stop) {
      std::this_thread::sleep_for(100ms);
      open = trickling.try_send("X-Slow: 1\r\n");
    }
  });
  EXPECT_TRUE(silent.closed_within(5000));
  EXPECT_EQ(answered.responses(1).size(), 1u);
  EXPECT_TRUE(answered.closed_within(5000));
  EXPECT_TRUE(stalled.closed_within(5000));
  EXPECT_TRUE(trickling.closed_within(5000));
  stop = true;
  trickle.join();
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
