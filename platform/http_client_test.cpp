#include "platform/http_client.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <winhttp.h>
#else
#include <curl/curl.h>
#endif

#include <condition_variable>
#include <mutex>
#include <numeric>
#include <thread>

#include "tests/mock_http.h"
#include "tests/testing.h"

namespace murmel::platform {
namespace {

using testing::MockHttpServer;
using testing::MockResponse;

const std::atomic<bool> kNeverCancel{false};

HttpClientRequest request_to(const MockHttpServer& server, std::string path = "/") {
  HttpClientRequest request;
  request.host = "127.0.0.1";
  request.port = server.port();
  request.path = std::move(path);
  request.user_agent = "Murmel-test/1";
  request.no_proxy = true;
  return request;
}

HttpChunkCallback collect_into(std::vector<std::string>& pieces) {
  return [&pieces](std::string_view chunk) {
    pieces.emplace_back(chunk);
    return true;
  };
}

std::string joined(const std::vector<std::string>& pieces) {
  return std::accumulate(pieces.begin(), pieces.end(), std::string());
}

TEST(HttpClient, SendsTheRequestAndStreamsTheBodyInReads) {
  MockHttpServer server;
  MockResponse response;
  // Pauses between the pieces: each arrives before the next is sent. The last is more than two
  // reads long.
  const std::string large(40'000, 'b');
  response.chunks = {"first ", "second ", large};
  response.pause = std::chrono::milliseconds(50);
  server.respond(response);

  HttpClientRequest request = request_to(server, "/v1/x?q=1");
  request.method = "POST";
  request.headers = {
      {"Content-Type", "application/json"}, {"Accept", "text/event-stream"}, {"X-Empty", ""}};
  request.body = R"({"a":1})";
  std::vector<std::string> pieces;
  auto result = send_http_request(request, collect_into(pieces), kNeverCancel);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "");  // a 2xx body goes to the callback only
  EXPECT_EQ(joined(pieces), "first second " + large);
  ASSERT_GE(pieces.size(), 5u);  // "first ", "second ", and the large piece in three reads
  EXPECT_EQ(pieces[0], "first ");
  for (const std::string& piece : pieces) EXPECT_LE(piece.size(), kHttpReadBytes);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& got = requests[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/v1/x?q=1");
  EXPECT_EQ(got.body, R"({"a":1})");
  EXPECT_EQ(got.header("User-Agent"), "Murmel-test/1");
  EXPECT_EQ(got.header("X-Empty"), "");
  EXPECT_EQ(got.header("Expect"), std::nullopt);
  std::vector<std::string> names;
  for (const auto& [name, value] : got.headers) {
    if (name == "Content-Type" || name == "Accept" || name == "X-Empty") names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Accept", "X-Empty"}));
}

TEST(HttpClient, AnAnswerOutsideSuccessComesWithItsBodyAndNoRedirectIsFollowed) {
  MockHttpServer target;
  target.respond(MockResponse::json(200, "{}"));
  MockHttpServer server;
  struct Case {
    int status;
    std::string body;
    std::size_t at_least;
    std::size_t at_most;
  };
  const Case cases[] = {
      {404, R"({"error":"x"})", 13, 13},
      // Capped: the first 256 KiB and at most one more read.
      {500, std::string(1'000'000, 'e'), kHttpErrorBodyLimit, kHttpErrorBodyLimit + kHttpReadBytes},
      {302, "moved", 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    MockResponse response = MockResponse::json(c.status, c.body);
    response.headers.emplace_back("Location", target.base_url() + "/stolen");
    server.respond(response);
    HttpClientRequest request = request_to(server, "/v1/models");
    request.headers = {{"x-api-key", "sk-secret-1"}};
    std::vector<std::string> pieces;
    auto result = send_http_request(request, collect_into(pieces), kNeverCancel);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, c.status);
    EXPECT_GE(result->body.size(), c.at_least);
    EXPECT_LE(result->body.size(), c.at_most);
    EXPECT_EQ(result->body, c.body.substr(0, result->body.size()));
    EXPECT_TRUE(pieces.empty());  // a failed answer's body never reaches the callback
  }
  EXPECT_TRUE(target.requests().empty());
}

TEST(HttpClient, StoppingAndCancellingEndTheCall) {
  // The callback stops: the call succeeds although the stream never ends.
  {
    MockHttpServer server;
    MockResponse response;
    response.chunks = {"one", "two"};
    response.pause = std::chrono::milliseconds(50);
    response.hold_open = true;
    server.respond(response);
    int calls = 0;
    auto result = send_http_request(
        request_to(server), [&](std::string_view) { return ++calls < 1; }, kNeverCancel);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(calls, 1);
  }
  // Cancelled while the server has not answered yet, and while it streams without end.
  for (const bool answered : {false, true}) {
    SCOPED_TRACE(answered ? "streaming" : "awaiting the head");
    std::mutex mutex;
    std::condition_variable released_changed;
    bool released = false;
    MockHttpServer server;
    server.respond_with([&](const testing::RecordedRequest&) {
      MockResponse response;
      response.chunks = {"data: {}\n\n"};
      response.hold_open = true;
      if (!answered) {
        std::unique_lock lock(mutex);
        released_changed.wait(lock, [&] { return released; });
      }
      return response;
    });
    std::atomic<bool> cancel{false};
    std::atomic<bool> got_chunk{false};
    std::thread canceller([&] {
      while (server.requests().empty() || (answered && !got_chunk.load())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      cancel = true;
    });
    auto result = send_http_request(
        request_to(server),
        [&](std::string_view) {
          got_chunk = true;
          return true;
        },
        cancel);
    canceller.join();
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    released_changed.notify_all();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "취소했습니다.");
    EXPECT_EQ(got_chunk.load(), answered);
  }
}

TEST(HttpClient, FailuresNameTheirPhase) {
  // Nothing listens: the request could not be sent.
  HttpClientRequest refused;
  refused.host = "127.0.0.1";
  refused.port = testing::free_loopback_port();
  refused.path = "/";
  refused.no_proxy = true;
  std::vector<std::string> pieces;
  auto result = send_http_request(refused, collect_into(pieces), kNeverCancel);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "네트워크 전송 실패 또는 시간 초과");

  MockHttpServer server;
  MockResponse nothing;
  nothing.close_at_once = true;
  server.respond(nothing);
  result = send_http_request(request_to(server), collect_into(pieces), kNeverCancel);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "네트워크 응답 실패 또는 시간 초과");

  MockResponse cut_short;
  cut_short.headers.emplace_back("Content-Length", "100");
  cut_short.chunks = {"only ten b"};
  cut_short.pause = std::chrono::milliseconds(1);  // no length of the mock's own
  server.respond(cut_short);
  result = send_http_request(request_to(server), collect_into(pieces), kNeverCancel);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "네트워크 수신 실패 또는 시간 초과");

  // Already cancelled: nothing is sent.
  const std::atomic<bool> cancelled{true};
  const std::size_t before = server.requests().size();
  result = send_http_request(request_to(server), collect_into(pieces), cancelled);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "취소했습니다.");
  EXPECT_EQ(server.requests().size(), before);
}

TEST(HttpClient, LimitsHandedToTheLibrary) {
  // What the remote side's silence may cost: 15 s to reach it, 60 s of a send that does not
  // move, 300 s of an answer that does not move, read in pieces small enough that a streamed
  // answer shows at once.
#ifdef _WIN32
  EXPECT_EQ(http_limit_options(), (std::vector<HttpLibraryOption>{
                                      {WINHTTP_OPTION_RESOLVE_TIMEOUT, 15'000},
                                      {WINHTTP_OPTION_CONNECT_TIMEOUT, 15'000},
                                      {WINHTTP_OPTION_SEND_TIMEOUT, 60'000},
                                      {WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, 300'000},
                                      {WINHTTP_OPTION_RECEIVE_TIMEOUT, 300'000},
                                  }));
#else
  EXPECT_EQ(http_limit_options(), (std::vector<HttpLibraryOption>{
                                      {CURLOPT_CONNECTTIMEOUT_MS, 15'000},
                                      {CURLOPT_LOW_SPEED_LIMIT, 1},
                                      {CURLOPT_LOW_SPEED_TIME, 300},
                                      {CURLOPT_BUFFERSIZE, 16'384},
                                  }));
  // libcurl has no option for a stalled send; the progress callback watches it.
  EXPECT_EQ(kHttpSendStallLimit, std::chrono::seconds(60));
#endif
}

#ifndef _WIN32
TEST(HttpClient, OnlyAHostMarkedAsThisPcGoesAroundTheProxy) {
  // The proxy the environment names is itself a scripted server: a request that goes through it
  // arrives there with the whole address as its target.
  MockHttpServer proxy;
  proxy.respond(MockResponse::json(200, "{}"));
  MockHttpServer server;
  server.respond(MockResponse::json(200, "{}"));
  testing::ScopedEnv environment({{"http_proxy", proxy.base_url()},
                                  {"HTTP_PROXY", std::nullopt},
                                  {"all_proxy", std::nullopt},
                                  {"ALL_PROXY", std::nullopt},
                                  {"no_proxy", std::nullopt},
                                  {"NO_PROXY", std::nullopt}});
  std::vector<std::string> pieces;
  for (const bool no_proxy : {true, false}) {
    HttpClientRequest request = request_to(server, "/x");
    request.no_proxy = no_proxy;
    auto result = send_http_request(request, collect_into(pieces), kNeverCancel);
    ASSERT_TRUE(result) << result.error();
  }
  ASSERT_EQ(server.requests().size(), 1u);
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, server.base_url() + "/x");
}
#endif

}  // namespace
}  // namespace murmel::platform
