/*
 * Tests the service's request handling without sockets: each test builds a ServiceRequest, passes
 * it to serve_one, refuse_head or refuse_before_body, and checks the status, the error code and
 * often the exact body text. The RouterTest fixture points AppState at a fresh temporary data
 * folder and port 8771. Host and Origin checks then have a port to match, and archive routes find
 * no database until a test ingests one. Other tests cover query decoding, loopback peers, JSON
 * bodies, app commands and the graph filters built from query pairs. Several tests then look at
 * the data folder to show that a refused or read-only request created no file.
 */
#include "service/router.h"

#include <gtest/gtest.h>

#include "archive/database.h"
#include "archive/ingest.h"
#include "graph/rules.h"
#include "service/read_api.h"
#include "tests/archive_testing.h"
#include "tests/testing.h"

namespace murmel {
namespace {

using testing::TempDir;

class RouterTest : public ::testing::Test {
 protected:
  // The port set here is the one Host and Origin must carry, so 8771 appears in every accepted
  // Host below, and Hosts on 8772 or 9999 are refused.
  void SetUp() override {
    state_.data_folder = dir_.path();
    state_.port = 8771;
  }
  // The peer defaults to IPv4 loopback, so a request gets past the first rule unless a test passes
  // another peer.
  ServiceResponse get(const std::string& target, std::vector<Header> headers = {},
                      std::string peer = "127.0.0.1") {
    return serve_one(state_, ServiceRequest{peer, "GET", target, std::move(headers), ""});
  }
  // POSTs always come from 127.0.0.1. The headers have no default because most POST cases test
  // whether X-Murmel is present.
  ServiceResponse post(const std::string& target, std::vector<Header> headers,
                       std::string body = "") {
    return serve_one(state_, ServiceRequest{"127.0.0.1", "POST", target, std::move(headers), body});
  }
  // dir_ is declared before state_, so the folder exists before SetUp stores its path in state_
  // and outlives state_ at teardown.
  TempDir dir_;
  AppState state_;
};

// Each case fixes one parse_query rule. The query is split before decoding, so "q=a%26b%3Dc" stays
// one pair. `+` becomes a space but %2B becomes a plus. A key without `=` gets an empty value, and
// empty segments still yield pairs, so the trailing `&` gives {"",""}. A bad escape such as %zz or
// a lone %4 is kept as text. %FF becomes U+FFFD. Keys are decoded too. Only the first `=` splits,
// so "x=1=2" gives the value "1=2".
TEST(QueryDecoding, SplitsBeforeDecoding) {
  struct Case {
    const char* query;
    QueryPairs expected;
  };
  const Case cases[] = {
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"q=a%26b%3Dc", {{"q", "a&b=c"}}},
      {"q=a+b%2B", {{"q", "a b+"}}},
      {"flag&=x&", {{"flag", ""}, {"", "x"}, {"", ""}}},
      {"p=%zz%4", {{"p", "%zz%4"}}},
      {"k=%ED%95%9C%FF", {{"k", "한\xEF\xBF\xBD"}}},
      {"%6B=%6b", {{"k", "k"}}},
      {"x=1=2", {{"x", "1=2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(parse_query(c.query), c.expected);
  }
  // For a repeated key, query_param returns the first value ("1", not "2"). It tells an empty
  // value ("") apart from an absent key, and it matches names case-sensitively.
  QueryPairs twice = parse_query("limit=1&limit=2&peek=");
  EXPECT_EQ(query_param(twice, "limit"), "1");
  EXPECT_EQ(query_param(twice, "peek"), "");
  EXPECT_EQ(query_param(twice, "Limit"), std::nullopt);
}

TEST(Peers, OnlyLoopback) {
  for (const char* ok : {"127.0.0.1", "127.5.6.7", "::1"}) EXPECT_TRUE(is_loopback_peer(ok)) << ok;
  for (const char* no : {"::ffff:127.0.0.1", "10.0.0.2", "192.168.1.5", "", "127.0.0", "::2"}) {
    EXPECT_FALSE(is_loopback_peer(no)) << no;
  }
}

TEST_F(RouterTest, AccessRules) {
  struct Case {
    std::string method, target;
    std::vector<Header> headers;
    std::string peer;
    int status;
    std::string body;
  };
  // The POST ui_only refusals below carry this hint. The GET on /api/ai/settings is refused with a
  // body that has no hint.
  const std::string kUiOnly =
      R"({"ok":false,"error":"ui_only","hint":"다른 에이전트용 API는 GET /api/v1/* 읽기 전용입니다."})";
  const Case cases[] = {
      {"GET", "/api/v1/stats", {}, "10.1.1.1", 403, R"({"ok":false,"error":"local_only"})"},
      {"GET", "/api/v1/stats", {}, "::ffff:127.0.0.1", 403, R"({"ok":false,"error":"local_only"})"},
      {"HEAD",
       "/api/v1/health",
       {},
       "127.0.0.1",
       405,
       R"({"ok":false,"error":"method_not_allowed"})"},
      {"OPTIONS",
       "/api/v1/rooms",
       {},
       "127.0.0.1",
       405,
       R"({"ok":false,"error":"method_not_allowed"})"},
      {"POST",
       "/index.html",
       {{"X-Murmel", "ui"}},
       "127.0.0.1",
       405,
       R"({"ok":false,"error":"method_not_allowed"})"},
      {"POST",
       "/api",
       {{"X-Murmel", "ui"}},
       "127.0.0.1",
       405,
       R"({"ok":false,"error":"method_not_allowed"})"},
      {"POST", "/api/sync", {{"X-Murmel", "UI"}}, "127.0.0.1", 403, kUiOnly},
      {"POST", "/api/nothing", {}, "127.0.0.1", 403, kUiOnly},
      {"POST",
       "/api/nothing",
       {{"x-murmel", "ui"}},
       "127.0.0.1",
       404,
       R"({"ok":false,"error":"not_found"})"},
      {"GET", "/api/ai/settings", {}, "127.0.0.1", 403, R"({"ok":false,"error":"ui_only"})"},
      {"GET", "/api/v1/rooms/", {}, "127.0.0.1", 404, R"({"ok":false,"error":"not_found"})"},
      {"GET",
       "/api/v1/rooms/messages",
       {},
       "127.0.0.1",
       404,
       R"({"ok":false,"error":"not_found"})"},
      {"GET", "/nope", {}, "::1", 404, R"({"ok":false,"error":"not_found"})"},
      // Pages elsewhere must not reach the archive through a rebound host name.
      {"GET",
       "/api/v1/health",
       {{"Host", "evil.example:8771"}},
       "127.0.0.1",
       403,
       R"({"ok":false,"error":"bad_host"})"},
      {"GET",
       "/api/v1/health",
       {{"Host", "127.0.0.1:9999"}},
       "127.0.0.1",
       403,
       R"({"ok":false,"error":"bad_host"})"},
      {"GET",
       "/api/v1/health",
       {{"Origin", "http://evil.example"}},
       "127.0.0.1",
       403,
       R"({"ok":false,"error":"bad_origin"})"},
      {"POST",
       "/api/sync",
       {{"X-Murmel", "ui"}, {"Origin", "null"}},
       "127.0.0.1",
       403,
       R"({"ok":false,"error":"bad_origin"})"},
      {"GET",
       "/api/v1/stats",
       {{"Host", "evil.example"}},
       "10.0.0.1",
       403,
       R"({"ok":false,"error":"local_only"})"},
  };
  // Every refusal, whatever rule made it, is compact JSON with exactly one extra header,
  // Cache-Control: no-store.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = serve_one(state_, ServiceRequest{c.peer, c.method, c.target, c.headers, ""});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
    EXPECT_EQ(r.headers, (std::vector<Header>{{"Cache-Control", "no-store"}}));
  }
  // A request with no known peer (nullopt) is refused like a remote one.
  EXPECT_EQ(serve_one(state_, ServiceRequest{std::nullopt, "GET", "/api/v1/stats", {}, ""}).status,
            403);
}

TEST_F(RouterTest, OwnPagesAndPlainAgentsPass) {
  const std::vector<std::vector<Header>> allowed = {
      {},
      {{"Host", "127.0.0.1:8771"}},
      {{"Host", "localhost:8771"}, {"Origin", "http://localhost:8771"}},
      {{"host", "[::1]:8771"}},
      {{"Host", "127.0.0.1:8771"}, {"Origin", "http://127.0.0.1:8771"}},
  };
  for (const auto& headers : allowed) EXPECT_EQ(get("/api/v1/health", headers).status, 200);
}

TEST_F(RouterTest, HeadRules) {
  struct Case {
    std::string name;
    std::string method, target;
    std::vector<Header> headers;
    int status;
    std::string error;  // empty: a 200 answer
  };
  const std::string kGet = "GET", kPost = "POST";
  // Host ports are compared as text, so 08771 is refused though it equals 8771 as a number. A Host
  // with no port is refused, and so is a name that merely ends in localhost. The Origin scheme and
  // host match in any case, but https is refused. Duplicates are counted across header-name case
  // and refused even when both copies agree. Sec-Fetch-Site values also match in any case. A
  // single cross-site among several copies is enough to refuse. "same-origin" and "none" pass.
  const Case cases[] = {
      // Host names in any case; the port exactly.
      {"host name in capitals", kGet, "/api/v1/health", {{"Host", "LOCALHOST:8771"}}, 200, ""},
      {"host name in mixed case", kGet, "/api/v1/health", {{"host", "LocalHost:8771"}}, 200, ""},
      {"IPv6 loopback", kGet, "/api/v1/health", {{"Host", "[::1]:8771"}}, 200, ""},
      {"port with a leading zero",
       kGet,
       "/api/v1/health",
       {{"Host", "127.0.0.1:08771"}},
       403,
       "bad_host"},
      {"another port", kGet, "/api/v1/health", {{"Host", "localhost:8772"}}, 403, "bad_host"},
      {"no port", kGet, "/api/v1/health", {{"Host", "localhost"}}, 403, "bad_host"},
      {"a name that only ends like ours",
       kGet,
       "/api/v1/health",
       {{"Host", "evil.localhost:8771"}},
       403,
       "bad_host"},
      {"origin in capitals",
       kGet,
       "/api/v1/health",
       {{"Origin", "HTTP://LocalHost:8771"}},
       200,
       ""},
      {"origin on another port",
       kGet,
       "/api/v1/health",
       {{"Origin", "http://localhost:8080"}},
       403,
       "bad_origin"},
      {"origin over https",
       kGet,
       "/api/v1/health",
       {{"Origin", "https://localhost:8771"}},
       403,
       "bad_origin"},
      // One Host and one Origin at the most, even when both name this service.
      {"two Host",
       kGet,
       "/api/v1/health",
       {{"Host", "127.0.0.1:8771"}, {"host", "127.0.0.1:8771"}},
       400,
       "duplicate_header"},
      {"two Origin",
       kGet,
       "/api/v1/health",
       {{"Origin", "http://127.0.0.1:8771"}, {"ORIGIN", "http://evil.example"}},
       400,
       "duplicate_header"},
      // What a browser says about the page that makes the request.
      {"cross-site", kGet, "/api/v1/health", {{"Sec-Fetch-Site", "cross-site"}}, 403, "cross_site"},
      {"same-site (another port of this machine)",
       kGet,
       "/api/v1/rooms",
       {{"Host", "localhost:8771"}, {"sec-fetch-site", "same-site"}},
       403,
       "cross_site"},
      {"cross-site in capitals",
       kGet,
       "/api/v1/health",
       {{"Sec-Fetch-Site", "Cross-Site"}},
       403,
       "cross_site"},
      {"cross-site among several",
       kGet,
       "/api/v1/health",
       {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "cross-site"}},
       403,
       "cross_site"},
      {"cross-site POST",
       kPost,
       "/api/sync",
       {{"X-Murmel", "ui"}, {"Sec-Fetch-Site", "cross-site"}},
       403,
       "cross_site"},
      {"the page's own request",
       kGet,
       "/api/v1/health",
       {{"Host", "127.0.0.1:8771"},
        {"Origin", "http://127.0.0.1:8771"},
        {"Sec-Fetch-Site", "same-origin"}},
       200,
       ""},
      {"typed into the address bar", kGet, "/api/v1/health", {{"Sec-Fetch-Site", "none"}}, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = serve_one(state_, ServiceRequest{"127.0.0.1", c.method, c.target, c.headers, ""});
    EXPECT_EQ(r.status, c.status);
    // Only refusals go on to the body and head checks below.
    if (c.error.empty()) continue;
    EXPECT_EQ(parse_json(r.body)->at("error"), c.error) << r.body;
    EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
    // The head alone decides, and says the same.
    auto early =
        refuse_head(state_, ServiceRequest{"127.0.0.1", c.method, c.target, c.headers, ""});
    ASSERT_TRUE(early.has_value());
    EXPECT_EQ(early->body, r.body);
  }
}

// The cross-site feed read is refused, and no cursors.json is written. The agent's own read that
// follows still sees first_run and the single ingested message, so the refused read committed
// nothing.
TEST_F(RouterTest, ACrossSiteFeedReadLeavesTheCursorAlone) {
  ASSERT_EQ(testing::ingest_room(dir_.path(), "방", {"2024년 1월 5일 오후 2:03, 가 : 하나"})["ok"],
            true);
  auto refused = get("/api/v1/new?consumer=bot", {{"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(
      refused.body,
      R"({"ok":false,"error":"cross_site","hint":"다른 사이트의 페이지는 이 서비스를 부를 수 없습니다."})");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "cursors.json"));
  auto own = parse_json(get("/api/v1/new?consumer=bot", {{"Sec-Fetch-Site", "same-origin"}}).body);
  EXPECT_EQ(own->at("first_run"), true);
  EXPECT_EQ(own->at("count"), 1);
}

// A POST to a GET-only route fails ui_only, because no X-Murmel was sent. Origin is checked before
// the route lookup. An unknown POST route is already a 404 here. The one known POST route returns
// nullopt, which tells the transport to read the body. PUT is 405. A GET reaching this function
// means a body is coming, so it gets 413.
TEST_F(RouterTest, RefusedBeforeTheBody) {
  struct Case {
    std::string method, target;
    std::vector<Header> headers;
    std::optional<int> status;  // nullopt: the body is to be read
    std::string error;
  };
  const Case cases[] = {
      {"POST", "/api/v1/health", {}, 403, "ui_only"},
      {"POST",
       "/api/sync",
       {{"X-Murmel", "ui"}, {"Origin", "http://evil.example"}},
       403,
       "bad_origin"},
      {"POST", "/api/nothing", {{"X-Murmel", "ui"}}, 404, "not_found"},
      {"POST", "/api/sync", {{"X-Murmel", "ui"}}, std::nullopt, ""},  // a route: read the body
      {"POST", "/index.html", {{"X-Murmel", "ui"}}, 405, "method_not_allowed"},
      {"PUT", "/api/sync", {{"X-Murmel", "ui"}}, 405, "method_not_allowed"},
      {"GET", "/api/v1/health", {}, 413, "body_not_allowed"},
      {"GET", "/api/v1/health", {{"Host", "evil.example:8771"}}, 403, "bad_host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto refusal =
        refuse_before_body(state_, ServiceRequest{"127.0.0.1", c.method, c.target, c.headers, ""});
    ASSERT_EQ(refusal.has_value(), c.status.has_value());
    if (!refusal) continue;
    EXPECT_EQ(refusal->status, *c.status);
    EXPECT_EQ(parse_json(refusal->body)->at("error"), c.error);
  }
  // Without a body, a GET that passes the head goes on to its route.
  EXPECT_FALSE(refuse_head(state_, ServiceRequest{"127.0.0.1", "GET", "/api/v1/health", {}, ""}));
  // An unknown GET target also passes the head. Its 404 comes from the routes, unlike an unknown
  // POST route, which refuse_before_body answers already.
  EXPECT_FALSE(refuse_head(state_, ServiceRequest{"127.0.0.1", "GET", "/nope", {}, ""}));
}

// By the time health has answered, inbox/processed exists under the data folder. The read routes
// answer an empty archive without creating murmel.db. A room's messages answer 404 db_missing and
// still include an empty messages array.
TEST_F(RouterTest, HealthAndEmptyArchive) {
  auto health = get("/api/v1/health");
  EXPECT_EQ(
      health.body,
      R"({"ok":true,"product":"murmel","version":"0.6.0","bind":"127.0.0.1","positioning":"local bridge for other agents — reads only what the user exported","inbox":")" +
          (dir_ / "inbox").string() + R"("})");
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "inbox/processed"));
  EXPECT_EQ(get("/api/v1/rooms").body, R"({"ok":true,"count":0,"rooms":[]})");
  // "%20%20" decodes to two spaces, and the answer echoes q as "", so the term is trimmed before
  // it is searched.
  EXPECT_EQ(get("/api/v1/search?q=%20%20").body, R"({"ok":true,"q":"","count":0,"messages":[]})");
  EXPECT_EQ(get("/api/v1/stats").status, 200);
  auto messages = get("/api/v1/rooms/x/messages");
  EXPECT_EQ(messages.status, 404);
  EXPECT_EQ(messages.body, R"({"ok":false,"error":"db_missing","messages":[]})");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "murmel.db"));
}

// The slug is percent-decoded like a query value, so %20 and `+` both reach room "a b". A limit
// that is unreadable or empty falls back to a default that covers both messages. The first of two
// limits wins, and -3 still returns one message rather than an error. The 404 echoes the decoded
// slug: %2B becomes a literal plus, not a space.
TEST_F(RouterTest, RoomSlugIsDecodedAndParametersFallBack) {
  ASSERT_EQ(testing::ingest_room(
                dir_.path(), "a b",
                {"2024년 1월 5일 오후 2:03, 가 : 하나", "2024년 1월 5일 오후 2:04, 가 : 둘"})["ok"],
            true);
  for (const char* target :
       {"/api/v1/rooms/a%20b/messages", "/api/v1/rooms/a+b/messages",
        "/api/v1/rooms/a+b/messages?limit=abc", "/api/v1/rooms/a+b/messages?limit="}) {
    auto r = get(target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(parse_json(r.body)->at("count"), 2) << target;
  }
  EXPECT_EQ(parse_json(get("/api/v1/rooms/a+b/messages?limit=1&limit=2").body)->at("count"), 1);
  EXPECT_EQ(parse_json(get("/api/v1/rooms/a+b/messages?limit=-3").body)->at("count"), 1);
  auto missing = get("/api/v1/rooms/no%2Bpe/messages");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(parse_json(missing.body)->at("slug"), "no+pe");
}

// A since value that does not parse is 400, and so is a consumer name made of percent-encoded
// non-ASCII bytes. Only "1" and "true" mean peek. Any other peek value, such as "yes", reads
// normally and saves the cursor.
TEST_F(RouterTest, FeedStatusFollowsTheDocument) {
  EXPECT_EQ(get("/api/v1/new?since=x1").status, 400);
  EXPECT_EQ(get("/api/v1/new?consumer=%EC%9D%B4").status, 400);
  auto peeked = get("/api/v1/new?consumer=a&peek=1");
  EXPECT_EQ(peeked.status, 200);
  EXPECT_EQ(parse_json(peeked.body)->at("cursor_saved"), false);
  EXPECT_EQ(parse_json(get("/api/v1/new?consumer=a&peek=true").body)->at("cursor_saved"), false);
  EXPECT_EQ(parse_json(get("/api/v1/new?consumer=a&peek=yes").body)->at("cursor_saved"), true);
}

// The document is one line of compact JSON, and its server URL carries the port from state_. The
// expected paths are not in alphabetical order, so iteration here follows the document's own key
// order.
TEST_F(RouterTest, OpenApiNamesTheLivePort) {
  auto r = get("/api/v1/openapi.json");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find('\n'), std::string::npos);
  EXPECT_EQ(r.body.find("8765"), std::string::npos);
  auto doc = parse_json(r.body);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["servers"][0]["url"], "http://127.0.0.1:8771");
  std::vector<std::string> paths;
  for (auto it = (*doc)["paths"].begin(); it != (*doc)["paths"].end(); ++it)
    paths.push_back(it.key());
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "/api/v1/health", "/api/v1/rooms", "/api/v1/rooms/{slug}/messages",
                       "/api/v1/new", "/api/v1/schedule", "/api/v1/search", "/api/v1/stats",
                       "/api/v1/graph", "/api/v1/graph/entities", "/api/v1/graph/entities/{id}"}));
}

// An empty body, malformed JSON, invalid UTF-8 inside a string, and 200000 levels of nesting all
// give null. A caller cannot tell these cases apart.
TEST_F(RouterTest, JsonBodies) {
  struct Case {
    std::string body;
    Json expected;
  };
  const Case cases[] = {
      {"", nullptr},
      {"[1,2]", Json::array({1, 2})},
      {"{\"a\":1}", Json{{"a", 1}}},
      {"{bad", nullptr},
      {"\"\xFF\"", nullptr},
      // Nesting deep enough to exhaust a worker's stack reads as no body at all.
      {std::string(200000, '[') + std::string(200000, ']'), nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_json_body(ServiceRequest{"127.0.0.1", "POST", "/api/x", {}, c.body}),
              c.expected);
  }
}

// state_.windowed starts false, so the first command is refused with 409 and a hint. Once
// windowed, a command answers 202 and is queued exactly once, with its value kept.
TEST_F(RouterTest, AppCommandsQueueOnlyWithTheWindow) {
  auto headless = enqueue_app_command(state_, OpenKakao{});
  EXPECT_EQ(headless.status, 409);
  EXPECT_EQ(headless.body,
            R"({"ok":false,"error":"app_only","hint":"앱 창에서만 쓸 수 있는 기능입니다."})");
  state_.windowed = true;
  auto queued = enqueue_app_command(state_, SetPanel{false});
  EXPECT_EQ(queued.status, 202);
  EXPECT_EQ(queued.body, R"({"ok":true,"queued":true})");
  ASSERT_EQ(state_.pending_commands.size(), 1u);
  EXPECT_FALSE(std::get<SetPanel>(state_.pending_commands.front()).visible);
}

}  // namespace
}  // namespace murmel

namespace murmel {
namespace {

// Without a database the route answers an empty list and creates no murmel.db. The 250 lines take
// minutes i%60, zero-padded below 10, so every line parses and each one yields a candidate.
TEST_F(RouterTest, ScheduleRouteLimits) {
  EXPECT_EQ(get("/api/v1/schedule").body, R"({"ok":true,"count":0,"candidates":[]})");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "murmel.db"));
  std::string text = "방\n\n";
  for (int i = 0; i < 250; ++i) {
    text += "2025년 3월 10일 오전 9:" + std::string(i % 60 < 10 ? "0" : "") +
            std::to_string(i % 60) + ", 가 : 내일 3시 회의 " + std::to_string(i) + "번\n";
  }
  ASSERT_EQ(testing::ingest_text(dir_.path(), text)["ok"], true);
  struct Case {
    const char* query;
    int count;
  };
  // limit 0 is raised to 1, and 500 is cut to 200. -1 reads as unreadable and takes the default of
  // 30. A value past the 64-bit range also takes 30, while the largest 64-bit value parses and is
  // cut to 200. An unknown room is still a 200, with no candidates.
  const Case cases[] = {
      {"", 30},
      {"?limit=0", 1},
      {"?limit=-1", 30},
      {"?limit=500", 200},
      {"?limit=99999999999999999999", 30},
      {"?limit=18446744073709551615", 200},
      {"?limit=5&room=%EB%B0%A9", 5},
      {"?room=nope", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = get(std::string("/api/v1/schedule") + c.query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(parse_json(r.body)->at("count"), c.count);
  }
}

}  // namespace
}  // namespace murmel

namespace murmel {
namespace {

// The defaults are 400 for the graph view and 100 for entity search. Only the first occurrence of
// a key counts. An unreadable first limit therefore takes the default even when a later one reads,
// and an empty first type means no filter even when a later type is set. "+3" reads as 3. Filter
// values keep their spaces.
TEST(GraphRoutes, QueryTextBecomesFilters) {
  struct Case {
    QueryPairs query;
    std::optional<std::string> type, room, q;
    std::int64_t view_limit, search_limit;
  };
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt, std::nullopt, 400, 100},
      // The first occurrence counts; the graph clamps what is given.
      {{{"limit", "0"}, {"limit", "9"}}, std::nullopt, std::nullopt, std::nullopt, 0, 0},
      {{{"limit", "-7"}}, std::nullopt, std::nullopt, std::nullopt, -7, -7},
      {{{"limit", "5000"}}, std::nullopt, std::nullopt, std::nullopt, 5000, 5000},
      {{{"limit", "+3"}, {"limit", "9"}}, std::nullopt, std::nullopt, std::nullopt, 3, 3},
      // Missing, empty or unreadable limits take the default.
      {{{"limit", "abc"}, {"limit", "9"}}, std::nullopt, std::nullopt, std::nullopt, 400, 100},
      {{{"limit", ""}, {"limit", "9"}}, std::nullopt, std::nullopt, std::nullopt, 400, 100},
      {{{"limit", "99999999999999999999"}}, std::nullopt, std::nullopt, std::nullopt, 400, 100},
      // Empty filter values mean no filter; anything else is kept as given.
      {{{"type", ""}, {"room", ""}, {"q", ""}}, std::nullopt, std::nullopt, std::nullopt, 400, 100},
      {{{"type", ""}, {"type", "Person"}}, std::nullopt, std::nullopt, std::nullopt, 400, 100},
      {{{"type", "Person"}, {"room", " 가족 "}, {"q", "민수님"}},
       "Person",
       " 가족 ",
       "민수님",
       400,
       100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.query));
    GraphFilter view = graph_filter(c.query);
    EXPECT_EQ(view.type, c.type);
    EXPECT_EQ(view.room, c.room);
    EXPECT_EQ(view.limit, c.view_limit);
    EntityFilter search = entity_filter(c.query);
    EXPECT_EQ(search.type, c.type);
    EXPECT_EQ(search.q, c.q);
    EXPECT_EQ(search.limit, c.search_limit);
  }
}

// Before the graph exists, every entity path answers 404 entity_not_found whatever its id. graphx
// and graph/ get that body too, while the view and the list answer 200. Once the graph is built,
// ids are checked: empty, non-digit, leading-space or overflowing ids are 400 bad_id. -5 and +999
// parse but match nothing, so they are 404.
TEST_F(RouterTest, GraphRoutesAnswerTheSameWhateverTheyAskBeforeTheGraphExists) {
  struct Case {
    std::string path;
    int status;         // once the graph is built
    const char* error;  // nullptr: a document
    int status_before;  // before: no database, or a database without the graph
  };
  const Case cases[] = {
      {"/api/v1/graph", 200, nullptr, 200},
      {"/api/v1/graph/entities", 200, nullptr, 200},
      {"/api/v1/graph/entities/", 400, "bad_id", 404},
      {"/api/v1/graph/entities/12a", 400, "bad_id", 404},
      {"/api/v1/graph/entities/ 1", 400, "bad_id", 404},
      {"/api/v1/graph/entities/99999999999999999999", 400, "bad_id", 404},
      {"/api/v1/graph/entities/-5", 404, "entity_not_found", 404},
      {"/api/v1/graph/entities/+999", 404, "entity_not_found", 404},
      {"/api/v1/graphx", 404, "not_found", 404},
      {"/api/v1/graph/", 404, "not_found", 404},
  };
  // graph_request is called directly with the path and no query pairs, which skips the head rules.
  auto check_before = [&](const char* state) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(state) + " " + c.path);
      auto answer = graph_request(dir_.path(), c.path, {});
      EXPECT_EQ(answer.status, c.status_before);
      if (c.status_before == 404) {
        EXPECT_EQ(answer.body, R"({"ok":false,"error":"entity_not_found"})");
      } else {
        EXPECT_EQ(parse_json(answer.body)->at("ok"), true);
      }
    }
  };
  check_before("no database");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "murmel.db"));

  testing::write_text(dir_ / "a.txt",
                      "가족\n\n2025년 3월 10일 오전 9:00, 김민수 : 내일 3시 회의\n");
  // Ingesting creates the database but no graph, the second state that must look like the first.
  ASSERT_TRUE(ingest_export(dir_.path(), dir_ / "a.txt", std::nullopt));
  check_before("no graph");

  auto ran = run_graph_rules(dir_.path(), false);
  ASSERT_TRUE(ran) << ran.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto answer = graph_request(dir_.path(), c.path, {});
    EXPECT_EQ(answer.status, c.status);
    if (c.error) {
      EXPECT_EQ(answer.body, dump_compact(Json{{"ok", false}, {"error", c.error}}));
    } else {
      EXPECT_EQ(parse_json(answer.body)->at("ok"), true);
    }
  }

  // The routes reach the graph through the router, query decoded.
  auto found = get("/api/v1/graph/entities?type=Person&q=%EB%AF%BC%EC%88%98&type=Room");
  ASSERT_EQ(found.status, 200);
  Json people = *parse_json(found.body);
  ASSERT_EQ(people["count"], 1) << people;
  const auto id = people["entities"][0]["id"].get<std::int64_t>();
  auto detail = get("/api/v1/graph/entities/" + std::to_string(id));
  EXPECT_EQ(detail.status, 200);
  EXPECT_EQ(parse_json(detail.body)->at("entity").at("name"), "김민수");
  // An empty type means no filter, and limit=1 keeps one node.
  auto view = get("/api/v1/graph?type=&limit=1");
  EXPECT_EQ(view.status, 200);
  EXPECT_EQ(parse_json(view.body)->at("nodes").size(), 1u);
}

// A murmel.db made of 4096 bytes of 'z' cannot be opened as a database. Every graph path then
// answers 500 with exactly ok and a non-empty error, including paths that would otherwise be 400
// or 404.
TEST_F(RouterTest, AnUnreadableArchiveIsAServerErrorWithTheDatabasesMessage) {
  testing::write_text(dir_ / "murmel.db", std::string(4096, 'z'));
  for (const char* target : {"/api/v1/graph", "/api/v1/graph/entities", "/api/v1/graph/entities/1",
                             "/api/v1/graph/entities/x", "/api/v1/graphx"}) {
    SCOPED_TRACE(target);
    auto answer = get(target);
    EXPECT_EQ(answer.status, 500);
    Json body = *parse_json(answer.body);
    ASSERT_EQ(body.size(), 2u) << body;
    EXPECT_EQ(body["ok"], false);
    EXPECT_FALSE(body["error"].get<std::string>().empty());
  }
  // The messages route keeps its empty messages array beside the error even on a 500.
  auto messages = get("/api/v1/rooms/x/messages");
  EXPECT_EQ(messages.status, 500);
  Json body = *parse_json(messages.body);
  EXPECT_EQ(
      messages.body,
      dump_compact(Json{{"ok", false}, {"error", body["error"]}, {"messages", Json::array()}}));
  EXPECT_FALSE(body["error"].get<std::string>().empty());
}

}  // namespace
}  // namespace murmel
