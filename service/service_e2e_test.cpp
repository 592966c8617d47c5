// End-to-end tests: the real murmel-app serves on a free loopback port with its own data folder,
// and the tests talk to it over real sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "archive/database.h"
#include "common/json.h"
#include "platform/file.h"
#include "tests/archive_testing.h"
#include "tests/testing.h"

extern char** environ;

namespace murmel {
namespace {

using testing::TempDir;
using testing::write_text;

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `raw` and reads until the server closes the connection or `timeout_ms` passes.
std::string http_exchange(std::uint16_t port, const std::string& raw, int timeout_ms = 10000) {
  int fd = connect_to(port);
  if (fd < 0) return "";
  std::size_t sent = 0;
  while (sent < raw.size()) {
    ssize_t n = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse and close early
    sent += static_cast<std::size_t>(n);
  }
  std::string response;
  char buffer[65536];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // poll waits at most 100 ms per round, so the deadline is checked that often. recv returning 0
  // means the server closed. A request without Connection: close therefore usually runs until the
  // deadline, and an empty string (status 0 once parsed) means no connection.
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    response.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return response;
}

struct Reply {
  int status = 0;
  std::string head;
  Json body;
};

// The status is the three characters after "HTTP/1.1 ". The head runs up to the first blank line,
// or is the whole input when there is none. The body stays null when it is not JSON, as a 405 HEAD
// answer or a transport-level error may be.
Reply parse_reply(const std::string& raw) {
  Reply reply;
  if (raw.size() > 12 && raw.starts_with("HTTP/1.1 ")) reply.status = std::stoi(raw.substr(9, 3));
  auto split = raw.find("\r\n\r\n");
  reply.head = raw.substr(0, split);
  if (split != std::string::npos) {
    auto parsed = parse_json(std::string_view(raw).substr(split + 4));
    if (parsed) reply.body = *parsed;
  }
  return reply;
}

// Starts murmel-app in serve mode on a free loopback port with the test's data folder. It reads
// the first output line as JSON with a url. If that is missing, the failure is recorded but
// construction goes on, so later requests simply fail.
class Server {
 public:
  explicit Server(const std::filesystem::path& data)
      : port_(testing::free_loopback_port()),
        process_({(testing::binary_dir() / "murmel-app").string(), "--port", std::to_string(port_),
                  "--data-dir", data.string(), "serve"}) {
    auto doc = parse_json(process_.first_output());
    if (doc && (*doc)["url"].is_string())
      url_ = (*doc)["url"];
    else
      ADD_FAILURE() << "the service did not start: " << process_.first_output();
  }
  std::uint16_t port() const { return port_; }
  const std::string& url() const { return url_; }
  // Every request carries the correct Host and Connection: close, so http_exchange returns when
  // the server closes instead of waiting for its timeout. extra_headers must end in CRLF.
  Reply get(const std::string& target, const std::string& extra_headers = "") const {
    return parse_reply(http_exchange(
        port_, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" +
                   extra_headers + "Connection: close\r\n\r\n"));
  }
  bool alive() const { return get("/api/v1/health").status == 200; }
  std::string host_header() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }

 private:
  std::uint16_t port_;
  testing::ServingProcess process_;
  std::string url_;
};

class ServiceE2E : public ::testing::Test {
 protected:
  // Builds an export with a title line, a blank line, then one line per message. The day steps
  // every 1000 messages, the hour cycles 1 to 11 every 60, and the minute is i%60, zero-padded.
  // For example i=75 gives day 1, hour 2, minute 15. The sender cycles among three names. The
  // inbox pass must process exactly the one file.
  void ingest_room(const std::string& title, int messages) {
    std::string text = title + "\n\n";
    for (int i = 0; i < messages; ++i) {
      text += "2024년 3월 " + std::to_string(1 + i / 1000) + "일 오후 " +
              std::to_string(1 + i / 60 % 11) + ":" + (i % 60 < 10 ? "0" : "") +
              std::to_string(i % 60) + ", 사람" + std::to_string(i % 3) + " : 본문 " +
              std::to_string(i) + "\n";
    }
    Json pass = testing::inbox_pass_with(dir_.path(), {{title + ".txt", text}});
    ASSERT_EQ(pass["processed"], 1) << pass.dump();
  }
  // Writes a notification row straight into the archive. source_key joins time, room and text, so
  // each distinct preview gets its own key.
  void add_preview(const std::string& at, const std::string& room, const std::string& sender,
                   const std::string& text) {
    auto c = open_archive(dir_.path());
    auto s = c->prepare(
        "INSERT INTO notifications (received_at, room, sender, preview, source, source_key) "
        "VALUES (?, ?, ?, ?, 'toast', ?)");
    ASSERT_TRUE(s->bind_all(at, room, sender, text, at + room + text).run());
  }
  TempDir dir_;
};

// A second serve on the same port exits 1 with a JSON error naming the port, and the first server
// keeps answering.
TEST_F(ServiceE2E, PrintsItsAddressAndRefusesASecondBind) {
  Server server(dir_.path());
  EXPECT_EQ(server.url(), "http://127.0.0.1:" + std::to_string(server.port()) + "/");
  auto second = testing::run_process({(testing::binary_dir() / "murmel-app").string(), "--port",
                                      std::to_string(server.port()), "--data-dir",
                                      dir_.path().string(), "serve"});
  EXPECT_EQ(second.exit_code, 1);
  auto doc = parse_json(second.out);
  ASSERT_TRUE(doc) << second.out;
  EXPECT_EQ((*doc)["ok"], false);
  EXPECT_NE((*doc)["error"].get<std::string>().find(std::to_string(server.port())),
            std::string::npos);
  EXPECT_TRUE(server.alive());
}

// Sends the router's rules through the real transport. HEAD is 405 with no error checked, since
// its answer may carry no body. HTTP/1.0 without Host passes. Bodies sent chunked, or not sent at
// all, still reach the ui_only rule.
TEST_F(ServiceE2E, RulesOverARealSocket) {
  Server server(dir_.path());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  struct Case {
    std::string request;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"HEAD /api/v1/health HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 405, ""},
      {"OPTIONS /api/v1/rooms HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 405,
       "method_not_allowed"},
      {"POST /index.html HTTP/1.1\r\n" + host + "X-Murmel: ui\r\nConnection: close\r\n\r\n", 405,
       "method_not_allowed"},
      {"POST /api/sync HTTP/1.1\r\n" + host +
           "X-Murmel: UI\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
       403, "ui_only"},
      {"POST /api/nothing HTTP/1.1\r\n" + host +
           "x-murmel: ui\r\nContent-Length: 5\r\nConnection: close\r\n\r\n[1,2]",
       404, "not_found"},
      {"GET /api/ai/settings HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 403, "ui_only"},
      {"GET /api/v1/rooms/messages HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 404,
       "not_found"},
      {"GET /api/v1/health HTTP/1.1\r\nHost: attacker.example:" + std::to_string(server.port()) +
           "\r\nConnection: close\r\n\r\n",
       403, "bad_host"},
      {"GET /api/v1/health HTTP/1.1\r\n" + host +
           "Origin: http://attacker.example\r\nConnection: close\r\n\r\n",
       403, "bad_origin"},
      {"GET /api/v1/health HTTP/1.1\r\n" + host + "Origin: http://localhost:" +
           std::to_string(server.port()) + "\r\nConnection: close\r\n\r\n",
       200, ""},
      {"GET /api/v1/health HTTP/1.0\r\n\r\n", 200, ""},  // an agent that sends no Host at all
      {"FOO /api/v1/health HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 405,
       "method_not_allowed"},
      // Bodies in both framings, and none at all, reach the rules.
      {"POST /api/sync HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       403, "ui_only"},
      {"POST /api/sync HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 403, "ui_only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Reply reply = parse_reply(http_exchange(server.port(), c.request));
    EXPECT_EQ(reply.status, c.status);
    if (!c.error.empty()) {
      EXPECT_EQ(reply.body["error"], c.error);
    }
    // The JSON header checks are skipped only for the HEAD case, the one 405 with no expected
    // error.
    if (c.status != 405 || !c.error.empty()) {
      EXPECT_NE(reply.head.find("Content-Type: application/json; charset=utf-8"),
                std::string::npos);
      EXPECT_NE(reply.head.find("Cache-Control: no-store"), std::string::npos);
    }
    // No answer carries any Access-Control- header, so a browser grants other pages no
    // cross-origin access.
    EXPECT_EQ(reply.head.find("Access-Control-"), std::string::npos);
  }
}

// 1234 messages at 100 per page make 12 full pages and one of 34. Then comes a page with no
// next_before_id, which must be empty. insert returning false marks a repeated id. The guard stops
// the loop should the cursor never end.
TEST_F(ServiceE2E, PagingARoomVisitsEveryMessageOnce) {
  ingest_room("큰 방", 1234);
  Server server(dir_.path());
  std::set<std::int64_t> seen;
  std::string before;
  for (int guard = 0; guard < 100; ++guard) {
    Reply page = server.get("/api/v1/rooms/%ED%81%B0+%EB%B0%A9/messages?limit=100" + before);
    ASSERT_EQ(page.status, 200);
    for (const auto& m : page.body["messages"])
      EXPECT_TRUE(seen.insert(m["id"].get<std::int64_t>()).second);
    if (page.body["next_before_id"].is_null()) {
      EXPECT_EQ(page.body["count"], 0);
      break;
    }
    before = "&before_id=" + std::to_string(page.body["next_before_id"].get<std::int64_t>());
  }
  EXPECT_EQ(seen.size(), 1234u);
}

TEST_F(ServiceE2E, FeedRunsAndReplacedPreviews) {
  ingest_room("방", 120);
  Server server(dir_.path());
  Reply first = server.get("/api/v1/new?consumer=bot&limit=10");
  EXPECT_EQ(first.body["first_run"], true);
  EXPECT_EQ(first.body["count"], 10);
  // On a first run with limit 10 the feed returns the newest ten, ending at id 120. The read that
  // follows returns nothing because the cursor moved to the end.
  EXPECT_EQ(first.body["items"][9]["id"], 120);
  EXPECT_EQ(server.get("/api/v1/new?consumer=bot").body["count"], 0);

  // A preview arrives, then the export that replaces it together with two more messages.
  add_preview("2024-03-02 13:00:00", "방", "민수", "새 소식…");
  add_preview("2024-03-02 13:05:00", "방", "민수", "아직 내보내지 않은 말…");
  Reply peeked = server.get("/api/v1/new?consumer=bot&peek=1");
  EXPECT_EQ(peeked.body["notifications"], 2);
  EXPECT_EQ(peeked.body["items"][0]["preview_truncated"], true);
  EXPECT_EQ(peeked.body["cursor_saved"], false);

  std::string newer =
      "방\n\n2024년 3월 2일 오후 12:59, 민수 : 새 소식이 있어요\n"
      "2024년 3월 2일 오후 1:01, 지영 : 그래요?\n";
  Json pass = testing::inbox_pass_with(dir_.path(), {{"newer.txt", newer}});
  // The export covers 12:59 and 1:01 pm, replacing the 13:00 preview. The 13:05 preview has no
  // exported message yet and stays.
  EXPECT_EQ(pass["results"][0]["ingest"]["replaced_notifications"], 1);

  Reply next = server.get("/api/v1/new?consumer=bot&limit=2");
  EXPECT_EQ(next.body["count"], 2);
  EXPECT_EQ(next.body["has_more"], true);
  Reply rest = server.get("/api/v1/new?consumer=bot&limit=2");
  EXPECT_EQ(rest.body["has_more"], false);
  std::vector<std::string> sources;
  // Exported items carry body and notification items carry preview, hence the nested fallback.
  // Across both pages the order is the two exports, then the remaining preview.
  for (const auto& r : {next, rest}) {
    for (const auto& item : r.body["items"]) {
      sources.push_back(item["source"].get<std::string>() + ":" +
                        item.value("body", item.value("preview", std::string())));
    }
  }
  EXPECT_EQ(sources, (std::vector<std::string>{"export:새 소식이 있어요", "export:그래요?",
                                               "notification:아직 내보내지 않은 말…"}));
  EXPECT_EQ(server.get("/api/v1/new?since=x").status, 400);
}

// The answer is about 20 MB: 1000 messages of 20000 bytes. The day steps every 60 messages, so
// every timestamp is distinct.
TEST_F(ServiceE2E, AFeedReaderThatHangsUpKeepsItsItems) {
  // A thousand messages of 20 KB: an answer far larger than the sockets can hold unread.
  const std::string body(20000, 'x');
  std::string text = "방\n\n";
  for (int i = 0; i < 1000; ++i) {
    text += "2024년 3월 " + std::to_string(1 + i / 60) + "일 오후 1:" + (i % 60 < 10 ? "0" : "") +
            std::to_string(i % 60) + ", 가 : " + std::to_string(i) + body + "\n";
  }
  ASSERT_EQ(testing::inbox_pass_with(dir_.path(), {{"big.txt", text}})["processed"], 1);
  Server server(dir_.path());

  int fd = connect_to(server.port());
  ASSERT_GE(fd, 0);
  const std::string request =
      "GET /api/v1/new?consumer=bot&limit=1000 HTTP/1.1\r\n" + server.host_header() + "\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // The answer has begun: the reader takes one piece of it and hangs up.
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  char piece[4096];
  ASSERT_GT(::recv(fd, piece, sizeof piece, 0), 0);
  ::close(fd);

  // The hung-up answer was never sent whole, so the cursor did not move and this read is still a
  // first run. It arrives whole, so it commits.
  Reply next = server.get("/api/v1/new?consumer=bot&limit=1");
  EXPECT_EQ(next.body["first_run"], true) << next.body.dump().substr(0, 300);
  // An answer that arrives whole moves the cursor.
  Reply after = server.get("/api/v1/new?consumer=bot&limit=1");
  EXPECT_EQ(after.body["first_run"], false);
  EXPECT_EQ(after.body["count"], 0);
}

// The same document read over a socket must name the port the server actually bound.
TEST_F(ServiceE2E, OpenApiDocumentNamesTheLivePort) {
  Server server(dir_.path());
  std::string raw =
      http_exchange(server.port(), "GET /api/v1/openapi.json HTTP/1.1\r\n" + server.host_header() +
                                       "Connection: close\r\n\r\n");
  Reply reply = parse_reply(raw);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body["servers"][0]["url"], "http://127.0.0.1:" + std::to_string(server.port()));
  std::string body = raw.substr(raw.find("\r\n\r\n") + 4);
  EXPECT_EQ(body.find('\n'), std::string::npos);  // one line of compact JSON
}

// The silent connection stays open the whole time, so every input below is answered while one
// client holds a connection and sends nothing.
TEST_F(ServiceE2E, HostileInputNeverStopsTheService) {
  Server server(dir_.path());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  // A silent client holds its connection and nothing else.
  int silent = connect_to(server.port());
  ASSERT_GE(silent, 0);
  // In order: binary bytes, built with an explicit length because of the NUL; a 2 MiB target; a 2
  // MiB header; invalid percent-escapes; an invalid UTF-8 body; a Content-Length of 70,000,000,
  // above the 64 MiB cap of 67,108,864, with 1 MiB sent; a body shorter than its length; an
  // unknown method; stray `%` signs.
  const std::vector<std::string> attacks = {
      std::string("\x00\xFF\x13garbage\r\n\r\n", 15),
      "GET /" + std::string(2 * 1024 * 1024, 'a') + " HTTP/1.1\r\n\r\n",
      "GET /api/v1/health HTTP/1.1\r\nX-Big: " + std::string(2 * 1024 * 1024, 'b') + "\r\n\r\n",
      "GET /api/v1/search?q=%FF%FE%80&room=%C0 HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
      "POST /api/sync HTTP/1.1\r\n" + host +
          "X-Murmel: ui\r\nContent-Length: 4\r\nConnection: close\r\n\r\n\xFF\xFE{}",
      "POST /api/sync HTTP/1.1\r\n" + host +
          "X-Murmel: ui\r\nContent-Length: 70000000\r\nConnection: close\r\n\r\n" +
          std::string(1024 * 1024, 'x'),
      "GET /api/v1/health HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nab",  // body cut short
      "FOO /api/v1/health HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
      "GET /api/v1/rooms/%/messages?limit=%%% HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
  };
  for (const auto& attack : attacks) {
    SCOPED_TRACE(attack.substr(0, 60));
    std::string answer = http_exchange(server.port(), attack, 3000);
    // The short body can leave the server waiting until the 3000 ms deadline with nothing sent, so
    // an empty answer is allowed. Whatever does come back must be an HTTP/1.1 status line.
    if (!answer.empty()) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 ")) << answer.substr(0, 80);
    }
    EXPECT_TRUE(server.alive());
  }
  Reply search = server.get("/api/v1/search?q=%FF");
  // %FF decodes to the UTF-8 bytes of U+FFFD, and search echoes them as q.
  EXPECT_EQ(search.body["q"], "\xEF\xBF\xBD");
  ::close(silent);
}

// Splits a stream of responses framed by Content-Length.
std::vector<Reply> split_replies(std::string raw) {
  std::vector<Reply> replies;
  for (;;) {
    auto end = raw.find("\r\n\r\n");
    auto length_at = raw.find("Content-Length: ");
    if (end == std::string::npos || length_at == std::string::npos || length_at > end) break;
    std::size_t size = end + 4 + std::stoul(raw.substr(length_at + 16));
    replies.push_back(parse_reply(raw.substr(0, size)));
    raw.erase(0, size);
  }
  return replies;
}

TEST_F(ServiceE2E, RequestsWaitForWorkersNotConnections) {
  ingest_room("방", 30);
  Server server(dir_.path());
  // Twice as many clients as workers start a request and never finish it, each sending another
  // header line now and then: none of them may keep a worker from the complete requests.
  std::atomic<bool> done{false};
  std::vector<std::thread> slow;
  for (int i = 0; i < 8; ++i) {
    slow.emplace_back([&] {
      int fd = connect_to(server.port());
      std::string line = "GET /api/v1/health HTTP/1.1\r\n";
      while (fd >= 0 && !done && ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) > 0) {
        line = "X-Slow: 1\r\n";
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      if (fd >= 0) ::close(fd);
    });
  }
  // The pause lets the slow clients connect and begin their requests before the complete ones
  // arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // One connection sends three requests at once; they are answered in order.
  const std::string host = server.host_header();
  std::string raw =
      http_exchange(server.port(), "GET /api/v1/health HTTP/1.1\r\n" + host +
                                       "\r\n"
                                       "GET /api/v1/rooms/%EB%B0%A9/messages?limit=2 HTTP/1.1\r\n" +
                                       host +
                                       "\r\n"
                                       "GET /api/v1/rooms/none/messages HTTP/1.1\r\n" +
                                       host + "Connection: close\r\n\r\n");
  done = true;
  for (auto& t : slow) t.join();
  // Three pipelined requests must come back as three replies, in order. The last gives
  // room_not_found, not db_missing, because the database exists.
  auto replies = split_replies(raw);
  ASSERT_EQ(replies.size(), 3u) << raw.substr(0, 300);
  EXPECT_EQ(replies[0].status, 200);
  EXPECT_EQ(replies[0].body["product"], "murmel");
  EXPECT_EQ(replies[1].status, 200);
  EXPECT_EQ(replies[1].body["count"], 2);
  EXPECT_EQ(replies[2].status, 404);
  EXPECT_EQ(replies[2].body["error"], "room_not_found");
}

// The 60,000,000-byte cases are under the 64 MiB cap and are refused by the head rules. Only the
// 10^12 length is refused for its size. A GET announcing a body is 413 body_not_allowed.
TEST_F(ServiceE2E, RefusedHeadsAreAnsweredWithoutWaitingForTheBody) {
  Server server(dir_.path());
  const std::string host = server.host_header();
  // Only the head is sent, and the answer comes without a byte of the body: there is no
  // interim `100 Continue` for a request refused already, and a length over the 64 MiB cap is a
  // 413 at once. Refused heads close the connection after the answer.
  struct Case {
    std::string head;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"POST /api/sync HTTP/1.1\r\n" + host +
           "Expect: 100-continue\r\nContent-Length: 2\r\nConnection: close\r\n\r\n",
       403, "ui_only"},
      {"POST /api/v1/health HTTP/1.1\r\n" + host + "Content-Length: 60000000\r\n\r\n", 403,
       "ui_only"},
      {"POST /api/sync HTTP/1.1\r\n" + host +
           "X-Murmel: ui\r\nOrigin: http://evil.example\r\nContent-Length: 60000000\r\n\r\n",
       403, "bad_origin"},
      {"POST /api/nothing HTTP/1.1\r\n" + host + "X-Murmel: ui\r\nContent-Length: 60000000\r\n\r\n",
       404, "not_found"},
      {"GET /api/v1/health HTTP/1.1\r\n" + host + "Content-Length: 60000000\r\n\r\n", 413,
       "body_not_allowed"},
      {"POST /api/sync HTTP/1.1\r\n" + host +
           "X-Murmel: ui\r\nContent-Length: 1000000000000\r\n\r\n",
       413, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto start = std::chrono::steady_clock::now();
    Reply reply = parse_reply(http_exchange(server.port(), c.head, 5000));
    // http_exchange would wait 5000 ms, so an answer within one second means the server answered
    // and closed without waiting for the announced body.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_NE(reply.head.find("Connection: close"), std::string::npos) << reply.head;
    if (!c.error.empty()) {
      EXPECT_EQ(reply.body["error"], c.error);
    }
  }

  // Requests refused for their size are still answered, even while the client keeps sending.
  const std::pair<std::string, std::string> refusals[] = {
      {"POST /api/sync HTTP/1.1\r\nContent-Length: 70000000\r\n\r\n" +
           std::string(1024 * 1024, 'x'),
       "HTTP/1.1 413 "},
      {"GET /" + std::string(2 * 1024 * 1024, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414 "},
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(2 * 1024 * 1024, 'b') + "\r\n\r\n",
       "HTTP/1.1 431 "},
  };
  for (const auto& [request, status_line] : refusals) {
    SCOPED_TRACE(status_line);
    EXPECT_TRUE(http_exchange(server.port(), request).starts_with(status_line));
  }
  EXPECT_TRUE(server.alive());
}

// The first two cases, a missing Host and a doubled Host on HTTP/1.1, are 400 with their body
// unchecked. serve_one itself passes a request without Host, so that 400 is decided before the
// router. Two Origin lines reach the router and give duplicate_header.
TEST_F(ServiceE2E, HeaderRulesAndCrossSiteRequests) {
  ingest_room("방", 5);
  Server server(dir_.path());
  const std::string port = std::to_string(server.port());
  const std::string host = server.host_header();
  struct Case {
    std::string request;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"GET /api/v1/health HTTP/1.1\r\nConnection: close\r\n\r\n", 400, ""},
      {"GET /api/v1/health HTTP/1.1\r\n" + host + host + "Connection: close\r\n\r\n", 400, ""},
      {"GET /api/v1/health HTTP/1.1\r\n" + host + "Origin: http://127.0.0.1:" + port +
           "\r\nOrigin: http://127.0.0.1:" + port + "\r\nConnection: close\r\n\r\n",
       400, "duplicate_header"},
      {"GET /api/v1/health HTTP/1.1\r\nHost: LOCALHOST:" + port + "\r\nConnection: close\r\n\r\n",
       200, ""},
      {"GET /api/v1/health HTTP/1.1\r\n" + host +
           "Sec-Fetch-Site: cross-site\r\nConnection: close\r\n\r\n",
       403, "cross_site"},
      {"GET /api/v1/health HTTP/1.1\r\n" + host +
           "Sec-Fetch-Site: same-site\r\nConnection: close\r\n\r\n",
       403, "cross_site"},
      {"GET /api/v1/health HTTP/1.1\r\n" + host +
           "Sec-Fetch-Site: same-origin\r\nConnection: close\r\n\r\n",
       200, ""},
      // An <img> on another site: no Origin, and the feed would move the agent's cursor.
      {"GET /api/v1/new?consumer=bot HTTP/1.1\r\n" + host +
           "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: "
           "image\r\nConnection: close\r\n\r\n",
       403, "cross_site"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Reply reply = parse_reply(http_exchange(server.port(), c.request));
    EXPECT_EQ(reply.status, c.status);
    if (!c.error.empty()) {
      EXPECT_EQ(reply.body["error"], c.error);
    }
  }
  // The cursor did not move: the agent's own next read still starts from the beginning.
  Reply own = server.get("/api/v1/new?consumer=bot");
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.body["first_run"], true);
  EXPECT_EQ(own.body["count"], 5);
}

// At least 550 of the 600 connections must succeed. Even-numbered tricklers stop inside the head.
// Odd ones send a full POST head and one of 1000 body bytes. Each of five health requests must
// then answer in under a second.
TEST_F(ServiceE2E, HealthIsAnsweredWhileManyConnectionsAreHeld) {
  Server server(dir_.path());
  // More idle connections than the service accepted before it stopped accepting, and clients
  // that trickle a body a byte at a time: a fresh client is still answered at once.
  std::vector<int> held;
  for (int i = 0; i < 600; ++i) {
    int fd = connect_to(server.port());
    if (fd < 0) break;
    held.push_back(fd);
  }
  ASSERT_GE(held.size(), 550u);
  // Half of them stop inside the head, half inside a body (refused from its head by now).
  const std::string heads[] = {
      "GET /api/v1/health HTTP/1.1\r\n" + server.host_header() + "X-Slow: 1\r\n",
      "POST /api/v1/upload HTTP/1.1\r\n" + server.host_header() +
          "X-Murmel: ui\r\nContent-Length: 1000\r\n\r\nx"};
  std::vector<int> trickling;
  for (int i = 0; i < 50; ++i) {
    int fd = connect_to(server.port());
    if (fd < 0) break;
    const std::string& head = heads[i % 2];
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    trickling.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < 5; ++i) {
    auto start = std::chrono::steady_clock::now();
    Reply reply = server.get("/api/v1/health");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(reply.status, 200);
    EXPECT_LT(took, std::chrono::seconds(1)) << i;
  }
  for (int fd : held) ::close(fd);
  for (int fd : trickling) ::close(fd);
}

// Eight answers gathered in a set become one entry only when every worker answered alike.
TEST_F(ServiceE2E, RoomPagesFollowTheArchiveFile) {
  ingest_room("방", 30);
  Server server(dir_.path());
  const std::string page = "/api/v1/rooms/%EB%B0%A9/messages?limit=500";
  auto counts = [&](const std::string& target) {
    // More requests than workers, so that every worker reads the file through its kept reader.
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
      Reply reply = server.get(target);
      seen.insert(std::to_string(reply.status) + " " + reply.body.value("count", Json()).dump());
    }
    return seen;
  };
  EXPECT_EQ(counts(page), (std::set<std::string>{"200 30"}));

  // A newer export of the room: the readers kept between requests hold no lock that would stop
  // the writer, and they see what it committed.
  std::string newer = "방\n\n";
  for (int i = 0; i < 5; ++i) {
    newer += "2024년 5월 1일 오후 1:0" + std::to_string(i) + ", 가 : 새 글\n";
  }
  Json pass = testing::inbox_pass_with(dir_.path(), {{"newer.txt", newer}});
  EXPECT_EQ(pass["results"][0]["ingest"]["ok"], true) << pass.dump();
  // The 35 messages are the first 30 plus the five new ones at 1:00 to 1:04.
  EXPECT_EQ(counts(page), (std::set<std::string>{"200 35"}));

  // The archive file replaced by another: nothing is read from the old one any more.
  std::filesystem::remove(dir_ / "murmel.db");
  ingest_room("회의", 3);
  // After the file is replaced the old room is gone. Its 404 body has no count, so value("count",
  // Json()) dumps as "null".
  EXPECT_EQ(counts(page), (std::set<std::string>{"404 null"}));
  EXPECT_EQ(counts("/api/v1/rooms/%ED%9A%8C%EC%9D%98/messages"), (std::set<std::string>{"200 3"}));
}

// The writer runs three inbox passes of 3000 messages each, into rooms "방 0" to "방 2". Meanwhile
// 16 readers share one consumer, and every feed and rooms answer must stay ok.
TEST_F(ServiceE2E, ConcurrentFeedReadersAndAnInboxPass) {
  ingest_room("방", 300);
  Server server(dir_.path());
  std::atomic<int> errors{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 3 && !stop; ++i) {
      std::string text = "방 " + std::to_string(i) + "\n\n";
      for (int k = 0; k < 3000; ++k) {
        text += "2024년 4월 1일 오후 " + std::to_string(1 + k / 60 % 11) + ":" +
                (k % 60 < 10 ? "0" : "") + std::to_string(k % 60) + ", 가 : 새 글 " +
                std::to_string(k) + "\n";
      }
      Json pass = testing::inbox_pass_with(dir_.path(), {{"w" + std::to_string(i) + ".txt", text}});
      if (pass["results"][0]["ingest"]["ok"] != true) ++errors;
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 16; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        Reply feed = server.get("/api/v1/new?consumer=shared&limit=50");
        Reply rooms = server.get("/api/v1/rooms");
        if (feed.status != 200 || feed.body["ok"] != true || rooms.body["ok"] != true) {
          ++errors;
          ADD_FAILURE() << "thread " << t << ": " << feed.status << " " << feed.body.dump();
        }
        // cursors.json may read as empty at any moment, but a non-empty read must parse as JSON,
        // so readers never see a partly written file.
        auto file = testing::read_text(dir_ / "cursors.json");
        if (!file.empty() && !parse_json(file)) ++errors;
      }
    });
  }
  for (auto& r : readers) r.join();
  stop = true;
  writer.join();
  EXPECT_EQ(errors.load(), 0);
  auto cursors = platform::read_json_object_file((dir_ / "cursors.json").string());
  EXPECT_TRUE(cursors["shared"]["cursor"].is_string());
}

}  // namespace
}  // namespace murmel

namespace murmel {
namespace {

// The document is checked by a node script in the source tree. It must exit 0 and report 10 paths.
// The script must then exit 1 on a document with an empty paths object, which shows a pass is not
// automatic.
TEST_F(ServiceE2E, OpenApiDocumentPassesAMaintainedValidator) {
  Server server(dir_.path());
  std::string raw =
      http_exchange(server.port(), "GET /api/v1/openapi.json HTTP/1.1\r\n" + server.host_header() +
                                       "Connection: close\r\n\r\n");
  auto document = dir_ / "openapi.json";
  write_text(document, raw.substr(raw.find("\r\n\r\n") + 4));
  auto validator = std::filesystem::path(MURMEL_SOURCE_DIR) / "tests/openapi/validate.mjs";
  auto result =
      testing::run_process({"/usr/bin/env", "node", validator.string(), document.string()});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("valid: Murmel Local Read API 0.5.0, 10 paths"), std::string::npos)
      << result.out;
  // The same validator refuses a broken document, so a pass above means something.
  write_text(document, R"({"openapi":"3.0.3","info":{"title":"x"},"paths":{}})");
  EXPECT_EQ(testing::run_process({"/usr/bin/env", "node", validator.string(), document.string()})
                .exit_code,
            1);
}

}  // namespace
}  // namespace murmel

namespace murmel {
namespace {

// Builds a notification database under a local folder with a handler table, a notification table,
// one handler row and one XML toast whose two text elements are the sender and the message.
TEST_F(ServiceE2E, CapturedToastReachesTheFeedAndTheTool) {
  // A stand-in for Windows' notification database holding one KakaoTalk toast.
  auto local = dir_ / "local";
  auto wpn = local / "Microsoft/Windows/Notifications/wpndatabase.db";
  std::filesystem::create_directories(wpn.parent_path());
  {
    auto c = db::Connection::open(wpn, db::Connection::Mode::kReadWriteCreate, 5000);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec(
        "CREATE TABLE NotificationHandler (RecordId INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
        "PrimaryId TEXT NOT NULL UNIQUE, HandlerType TEXT, CreatedTime INTEGER);"
        "CREATE TABLE Notification (Id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
        "HandlerId INTEGER NOT NULL, ActivityId BLOB, Type TEXT, Payload BLOB, Tag TEXT, "
        "\"Group\" TEXT, ExpiryTime INTEGER, ArrivalTime INTEGER, PayloadType TEXT);"
        "INSERT INTO NotificationHandler (PrimaryId, HandlerType) VALUES ('KakaoTalk', "
        "'app:desktop');"
        // 2024-01-17 21:20:05 UTC as a Windows file time.
        "INSERT INTO Notification (HandlerId, Type, Payload, ArrivalTime, PayloadType) VALUES (1, "
        "'toast', "
        "CAST('<toast><visual><binding template=\"ToastGeneric\"><text>민수</text><text>오늘 저녁 "
        "먹을래?</text>"
        "</binding></visual></toast>' AS BLOB), 133500000050000000, 'Xml');"));
  }
  ::setenv("LOCALAPPDATA", local.c_str(), 1);
  // LOCALAPPDATA is set only while the server starts and is removed right after, so the service
  // started in between is the one meant to find this database.
  Server server(dir_.path());
  ::unsetenv("LOCALAPPDATA");

  Json item;
  // The feed is polled for up to 150 rounds of 100 ms. since=m0.n0 with peek=1 reads from the
  // start without saving a cursor.
  for (int i = 0; i < 150 && item.is_null(); ++i) {
    Reply feed = server.get("/api/v1/new?since=m0.n0&peek=1");
    if (feed.body.value("notifications", 0) > 0) item = feed.body["items"][0];
    if (item.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(item.is_null()) << "no preview reached the feed";
  EXPECT_EQ(item["source"], "notification");
  EXPECT_EQ(item["sender"], "민수");
  EXPECT_EQ(item["preview"], "오늘 저녁 먹을래?");
  // 21:20:05 UTC plus nine hours gives 06:20:05 the next day.
  EXPECT_EQ(item["received_at"], "2024-01-18 06:20:05");  // Seoul wall clock

  // The command-line tool reads the same archive with the same since and must print the preview
  // with the same time and sender.
  auto tool = testing::run_process({(testing::binary_dir() / "murmel").string(), "--data-dir",
                                    dir_.path().string(), "new", "--since", "m0.n0"});
  EXPECT_NE(tool.out.find("[2024-01-18 06:20:05] (알림 미리보기) 민수: 오늘 저녁 먹을래?"),
            std::string::npos)
      << tool.out << tool.err;
}

}  // namespace
}  // namespace murmel
