/*
 * Runs the transport against MockHttpServer, which records each request and answers as a
 * MockResponse describes: chunks with pauses, held-open streams, redirects, early closes. Address
 * rules run as a table through parse_endpoint; the sending tests check what reached the server, or
 * that nothing did, and which error names the failing phase. The event splitter gets one recorded
 * stream cut at many points, in LF and CR LF forms, and must give the same events each time.
 */
#include "ai/transport.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/mock_http.h"
#include "tests/testing.h"

namespace murmel {
namespace {

using testing::MockHttpServer;
using testing::MockResponse;
using testing::ScopedEnv;

// Passed wherever a test does not cancel; being const, it stays false for every call.
const std::atomic<bool> kNeverCancel{false};

// The lambda holds a reference to `out`, so the string must outlive the call it is given to;
// returning true reads the body to its end.
ChunkCallback collect_into(std::string& out) {
  return [&out](std::string_view chunk) {
    out.append(chunk);
    return true;
  };
}

TEST(ParseEndpoint, Table) {
  // path_or_error holds the expected path on success and the exact error text on failure; port and
  // secure are checked only on success.
  struct Case {
    const char* url;
    const char* host;  // nullptr: an error is expected
    int port;
    const char* path_or_error;
    bool secure;
  };
  const Case cases[] = {
      {"http://127.0.0.1:11434", "127.0.0.1", 11434, "/", false},
      {"http://localhost/api/tags?x=1", "localhost", 80, "/api/tags?x=1", false},
      {"https://api.example.com", "api.example.com", 443, "/", true},
      {"https://api.example.com/v1/", "api.example.com", 443, "/v1/", true},
      {"https://[::1]:8443/v1", "[::1]", 8443, "/v1", true},
      {"https://host:+8443", "host", 8443, "/", true},
      {"https://[::1]", nullptr, 0, "포트 형식 오류", true},  // a bracketed address needs a port
      {"http://192.168.0.5:11434", nullptr, 0,
       "암호화되지 않은 http 주소는 이 PC(127.0.0.1)에만 쓸 수 있습니다.", false},
      {"http://LOCALHOST:1", nullptr, 0,
       "암호화되지 않은 http 주소는 이 PC(127.0.0.1)에만 쓸 수 있습니다.", false},
      {"http://[::1]", nullptr, 0, "포트 형식 오류", false},
      {"https://host:99999", nullptr, 0, "포트 형식 오류", true},
      {"https://host:", nullptr, 0, "포트 형식 오류", true},
      {"https://host:8a", nullptr, 0, "포트 형식 오류", true},
      {"https://host:-1", nullptr, 0, "포트 형식 오류", true},
      {"https://user@host", nullptr, 0, "주소 형식이 올바르지 않습니다.", true},
      {"http://evil.com@127.0.0.1/", nullptr, 0, "주소 형식이 올바르지 않습니다.", false},
      {"ftp://host", nullptr, 0, "주소는 http:// 또는 https:// 로 시작해야 합니다.", false},
      {"HTTPS://host", nullptr, 0, "주소는 http:// 또는 https:// 로 시작해야 합니다.", false},
      {"", nullptr, 0, "주소는 http:// 또는 https:// 로 시작해야 합니다.", false},
  };
  for (const auto& c : cases) {
    auto endpoint = parse_endpoint(c.url);
    if (c.host == nullptr) {
      ASSERT_FALSE(endpoint) << c.url;
      EXPECT_EQ(endpoint.error(), c.path_or_error) << c.url;
      continue;
    }
    ASSERT_TRUE(endpoint) << c.url << ": " << endpoint.error();
    EXPECT_EQ(endpoint->host, c.host) << c.url;
    EXPECT_EQ(endpoint->port, c.port) << c.url;
    EXPECT_EQ(endpoint->path, c.path_or_error) << c.url;
    EXPECT_EQ(endpoint->secure, c.secure) << c.url;
  }
}

TEST(Transport, SendsHeadersInOrderAndStreamsTheBody) {
  MockHttpServer server;
  MockResponse response;
  response.chunks = {"first ", "second ", "third"};
  response.pause = std::chrono::milliseconds(20);
  server.respond(response);

  // json_post_request puts Content-Type first; the two headers appended here must arrive after it
  // in this order, and X-Empty checks that an empty value is still sent.
  HttpRequest request = json_post_request(server.base_url() + "/v1/x?q=1", Json{{"a", 1}});
  request.headers.emplace_back("Accept", "text/event-stream");
  request.headers.emplace_back("X-Empty", "");
  std::string body;
  auto result = send_request(request, collect_into(body), kNeverCancel);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "");  // a 2xx body goes to the callback only
  EXPECT_EQ(body, "first second third");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& got = requests[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/v1/x?q=1");
  EXPECT_EQ(got.body, R"({"a":1})");
  EXPECT_EQ(got.header("User-Agent"), "Murmel/0.6.0");
  EXPECT_EQ(got.header("X-Empty"), "");
  EXPECT_EQ(got.header("Expect"), std::nullopt);
  // Only these three names are kept because the request also carries headers this test did not
  // set, such as the User-Agent checked above.
  std::vector<std::string> names;
  for (const auto& [name, value] : got.headers) {
    if (name == "Content-Type" || name == "Accept" || name == "X-Empty") names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Accept", "X-Empty"}));
}

TEST(Transport, CallbackCanStopReading) {
  MockHttpServer server;
  MockResponse response;
  response.chunks = {"one", "two"};
  response.pause = std::chrono::milliseconds(50);
  response.hold_open = true;  // only stopping ends this call quickly
  server.respond(response);
  // The callback returns ++calls < 1, false on the first chunk, so calls ends at 1 and the second
  // chunk is never taken; the call still succeeds with status 200.
  int calls = 0;
  auto result = send_request(
      HttpRequest{server.base_url(), "GET", {}, std::nullopt},
      [&](std::string_view) { return ++calls < 1; }, kNeverCancel);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(calls, 1);
}

TEST(Transport, ErrorBodyIsCapped) {
  MockHttpServer server;
  server.respond(MockResponse::json(401, std::string(1'000'000, 'e')));
  std::string body;
  auto result =
      get_json_body(HttpRequest{server.base_url(), "GET", {}, std::nullopt}, kNeverCancel);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, 401);
  // The million-byte error body is cut to 256 KiB (262,144 bytes); the upper bound leaves 16,384
  // bytes of slack.
  EXPECT_GE(result->body.size(), 262'144u);
  EXPECT_LE(result->body.size(), 262'144u + 16'384u);

  server.respond(MockResponse::json(500, R"({"error":"x"})"));
  result = send_request(HttpRequest{server.base_url(), "GET", {}, std::nullopt}, collect_into(body),
                        kNeverCancel);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->body, R"({"error":"x"})");
  EXPECT_EQ(body, "");  // a failed answer's body never reaches the callback
}

TEST(Transport, GetJsonBodyCollects) {
  MockHttpServer server;
  MockResponse response;
  // The JSON is split across two chunks sent 10 ms apart; get_json_body must join them into one
  // body.
  response.chunks = {R"({"data":)", R"([1,2]})"};
  response.pause = std::chrono::milliseconds(10);
  server.respond(response);
  auto result =
      get_json_body(HttpRequest{server.base_url(), "GET", {}, std::nullopt}, kNeverCancel);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, R"({"data":[1,2]})");
}

TEST(Transport, RefusedBeforeSending) {
  MockHttpServer server;
  // A colon in a name, a line feed in a name, and a CR LF in a value that would add an "Injected"
  // header are each refused.
  for (auto header : std::vector<std::pair<std::string, std::string>>{
           {"Bad:Name", "v"}, {"Bad\nName", "v"}, {"Name", "v\r\nInjected: 1"}}) {
    HttpRequest request{server.base_url(), "GET", {header}, std::nullopt};
    auto result = send_request(
        request, [](std::string_view) { return true; }, kNeverCancel);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "요청 헤더 형식 오류");
  }
  // A flag already set refuses a request that is otherwise valid.
  const std::atomic<bool> cancelled{true};
  auto result = send_request(
      HttpRequest{server.base_url(), "GET", {}, std::nullopt},
      [](std::string_view) { return true; }, cancelled);
  EXPECT_EQ(result.error(), "취소했습니다.");
  // An http address outside this PC is refused by parse_endpoint before anything is sent.
  result = send_request(
      HttpRequest{"http://10.0.0.1/", "GET", {}, std::nullopt},
      [](std::string_view) { return true; }, kNeverCancel);
  EXPECT_EQ(result.error(), "암호화되지 않은 http 주소는 이 PC(127.0.0.1)에만 쓸 수 있습니다.");
  EXPECT_TRUE(server.requests().empty());
}

TEST(Transport, CancelDuringALongStream) {
  MockHttpServer server;
  MockResponse response;
  response.chunks = {"data: {}\n\n"};
  response.hold_open = true;
  server.respond(response);
  std::atomic<bool> cancel{false};
  std::atomic<bool> got_chunk{false};
  // The flag is set only after the first chunk arrived, so the cancel comes mid-stream; with
  // hold_open the body never ends, so only the cancel check made while reading ends send_request.
  std::thread canceller([&] {
    while (!got_chunk.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel = true;
  });
  auto result = send_request(
      HttpRequest{server.base_url(), "GET", {}, std::nullopt},
      [&](std::string_view) {
        got_chunk = true;
        return true;
      },
      cancel);
  // Joined before any ASSERT can return, since destroying a joinable std::thread calls
  // std::terminate.
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "취소했습니다.");
}

TEST(Transport, RedirectIsNeverFollowed) {
  MockHttpServer target;
  target.respond(MockResponse::json(200, "{}"));
  MockHttpServer server;
  MockResponse redirect = MockResponse::json(302, "");
  redirect.reason = "Found";
  redirect.headers.emplace_back("Location", target.base_url() + "/stolen");
  server.respond(redirect);

  // The 302 points at a second server and the request carries an API key; target receiving no
  // request shows the redirect was not followed and the key stayed put.
  HttpRequest request{
      server.base_url() + "/v1/models", "GET", {{"x-api-key", "sk-secret-1"}}, std::nullopt};
  auto result = get_json_body(request, kNeverCancel);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, 302);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(target.requests().empty());
}

TEST(Transport, LoopbackIgnoresTheProxy) {
  MockHttpServer server;
  server.respond(MockResponse::json(200, "{}"));
  // Every proxy variable names an address other than the mock server, and no_proxy is removed so
  // it cannot be what skips the proxy; the server seeing the request shows the call went direct.
  ScopedEnv proxy({{"http_proxy", "http://127.0.0.1:9"},
                   {"HTTP_PROXY", "http://127.0.0.1:9"},
                   {"all_proxy", "http://127.0.0.1:9"},
                   {"no_proxy", std::nullopt}});
  auto result =
      get_json_body(HttpRequest{server.base_url(), "GET", {}, std::nullopt}, kNeverCancel);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Transport, FailuresNameTheirPhase) {
  std::string body;
  // Nothing listens: the request could not be sent.
  const auto port = testing::free_loopback_port();
  auto result = send_request(
      HttpRequest{"http://127.0.0.1:" + std::to_string(port) + "/", "GET", {}, std::nullopt},
      collect_into(body), kNeverCancel);
  EXPECT_EQ(result.error(), "네트워크 전송 실패 또는 시간 초과");

  MockHttpServer server;
  MockResponse nothing;
  // The server closes without answering, which is reported as a failed response rather than a
  // failed send.
  nothing.close_at_once = true;
  server.respond(nothing);
  result = send_request(HttpRequest{server.base_url(), "GET", {}, std::nullopt}, collect_into(body),
                        kNeverCancel);
  EXPECT_EQ(result.error(), "네트워크 응답 실패 또는 시간 초과");

  MockResponse cut_short;
  // The declared length is 100 but only ten bytes come before the end, so reading the body fails.
  cut_short.headers.emplace_back("Content-Length", "100");
  cut_short.chunks = {"only ten b"};
  cut_short.pause = std::chrono::milliseconds(1);  // no length of the mock's own
  server.respond(cut_short);
  result = send_request(HttpRequest{server.base_url(), "GET", {}, std::nullopt}, collect_into(body),
                        kNeverCancel);
  EXPECT_EQ(result.error(), "네트워크 수신 실패 또는 시간 초과");
}

// A stream as a service sends it: an event name line, comments, blank separators, data lines with
// and without a space, JSON lines, a final [DONE].
constexpr std::string_view kRecorded =
    "event: message_start\n"
    "data: {\"type\":\"message_start\"}\n"
    "\n"
    ": keep-alive comment\n"
    "data:{\"a\":\"\xea\xb0\x80\"}\n"
    "\n"
    "{\"model\":\"llama\",\"done\":false}\n"
    "data: \n"
    "id: 7\n"
    "data: [DONE]\n"
    "\n";
// From kRecorded, the event:, id: and comment lines and the blank separators are dropped; "data:"
// without a space still gives its JSON; the bare JSON line is kept whole; "data: " gives an empty
// event.
const std::vector<std::string> kExpectedEvents = {
    "{\"type\":\"message_start\"}", "{\"a\":\"\xea\xb0\x80\"}",
    "{\"model\":\"llama\",\"done\":false}", "", "[DONE]"};

std::string with_crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(SplitEventLines, SameEventsAtEverySplitPoint) {
  for (const std::string& stream : {std::string(kRecorded), with_crlf(kRecorded)}) {
    // Each first cut a and second cut b, stepping by 7, split the stream into three pieces, some
    // empty, so lines and CR LF pairs are cut at many places.
    for (std::size_t a = 0; a <= stream.size(); ++a) {
      for (std::size_t b = a; b <= stream.size(); b += 7) {
        std::string pending;
        std::vector<std::string> events;
        for (auto piece :
             {std::string_view(stream).substr(0, a), std::string_view(stream).substr(a, b - a),
              std::string_view(stream).substr(b)}) {
          auto got = split_event_lines(pending, piece);
          events.insert(events.end(), got.begin(), got.end());
        }
        ASSERT_EQ(events, kExpectedEvents) << "split at " << a << ", " << b;
        // The stream ends with a line feed, so nothing stays pending.
        EXPECT_EQ(pending, "");
      }
    }
    // One byte at a time, as the slowest network would deliver it.
    std::string pending;
    std::vector<std::string> events;
    for (char c : stream) {
      auto got = split_event_lines(pending, std::string_view(&c, 1));
      events.insert(events.end(), got.begin(), got.end());
    }
    EXPECT_EQ(events, kExpectedEvents);
  }
}

TEST(SplitEventLines, RemainderStaysPendingUntilFlushed) {
  std::string pending;
  // No line feed yet, so nothing comes out and the whole text waits in pending.
  EXPECT_TRUE(split_event_lines(pending, "data: {\"x\":1}").empty());
  EXPECT_EQ(pending, "data: {\"x\":1}");
  EXPECT_EQ(split_event_lines(pending, "\n"), std::vector<std::string>{"{\"x\":1}"});
  // Invalid UTF-8 is replaced, and a line of carriage returns alone is dropped.
  EXPECT_EQ(split_event_lines(pending,
                              "data: a\xff\xfe"
                              "b\r\r\n\r\n"),
            std::vector<std::string>{"a\xef\xbf\xbd\xef\xbf\xbd"
                                     "b"});
}

}  // namespace
}  // namespace murmel
