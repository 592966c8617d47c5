// The web interface's endpoints over a real socket: the real murmel-app serves headless on a free
// loopback port with its own data folder and HOME; curl plays the page.
#include <gtest/gtest.h>

#include <regex>

#include "common/json.h"
#include "platform/names.h"
#include "tests/testing.h"

namespace murmel {
namespace {

using testing::TempDir;

// One HTTP answer as read from curl's output; json() returns a null Json when the body does not
// parse, so a check fails instead of throwing.
struct Answer {
  int status = 0;
  std::string content_type;
  std::string cache_control;
  std::string body;
  Json json() const {
    auto parsed = parse_json(body);
    return parsed ? *parsed : Json();
  }
};

// `murmel-app serve` started from `program` on a free port, with `home` as its HOME (installing
// the tool edits the start-up files there) and `data` as its data folder.
class Service {
 public:
  // env -u removes the three config-location variables so the service sees only the given HOME;
  // port_ is declared before server_, so the port is picked before the process is started with it.
  Service(const std::filesystem::path& program, const std::filesystem::path& home,
          const std::filesystem::path& data)
      : home_(home),
        port_(testing::free_loopback_port()),
        server_({"/usr/bin/env", "-u", "XDG_CONFIG_HOME", "-u", "CODEX_HOME", "-u", "LOCALAPPDATA",
                 "HOME=" + home.string(), program.string(), "--port", std::to_string(port_),
                 "--data-dir", data.string(), "serve"}) {}

  std::uint16_t port() const { return port_; }

  // One request through curl; `headers` each "Name: value".
  Answer request(const std::string& method, const std::string& path, const std::string& body = "",
                 const std::vector<std::string>& headers = {"X-Murmel: ui"}) const {
    // -w appends a newline and then "status<TAB>cache-control<TAB>content-type" after the body,
    // which request splits apart below.
    std::vector<std::string> argv{"/usr/bin/curl",
                                  "-s",
                                  "-X",
                                  method,
                                  "-o",
                                  "-",
                                  "-w",
                                  "\n%{http_code}\t%header{cache-control}\t%{content_type}"};
    for (const auto& h : headers) argv.insert(argv.end(), {"-H", h});
    // The body is sent only when non-empty, so an empty string makes a POST with no body.
    if (!body.empty()) argv.insert(argv.end(), {"--data-binary", body});
    argv.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
    auto run = testing::run_process(argv, {{"HOME", home_.string()}});
    Answer answer;
    // No newline at all means curl wrote nothing useful; the answer keeps status 0.
    const auto cut = run.out.rfind('\n');
    if (cut == std::string::npos) return answer;
    answer.body = run.out.substr(0, cut);
    const std::string tail = run.out.substr(cut + 1);
    // atoi stops at the first tab, so only the status code is read here.
    answer.status = std::atoi(tail.c_str());
    const auto tab = tail.find('\t');
    // Both tabs are needed; if either is missing, cache_control and content_type stay empty.
    const auto second = tab == std::string::npos ? tab : tail.find('\t', tab + 1);
    if (second != std::string::npos) {
      answer.cache_control = tail.substr(tab + 1, second - tab - 1);
      answer.content_type = tail.substr(second + 1);
    }
    return answer;
  }

 private:
  std::filesystem::path home_;
  std::uint16_t port_;
  testing::ServingProcess server_;
};

// dir_ is declared before service_, so the temporary folder exists before the service starts in
// it, and port_ after, so it can be read from the running service.
class AppApiE2E : public ::testing::Test {
 protected:
  AppApiE2E() : service_(testing::binary_dir() / "murmel-app", dir_.path(), data()) {}

  std::filesystem::path data() const { return dir_ / "data"; }

  Answer request(const std::string& method, const std::string& path, const std::string& body = "",
                 const std::vector<std::string>& headers = {"X-Murmel: ui"}) const {
    return service_.request(method, path, body, headers);
  }

  TempDir dir_;
  Service service_;
  std::uint16_t port_ = service_.port();
};

TEST_F(AppApiE2E, StatusDocumentOfAHeadlessRun) {
  // No interface header: the GET routes do not need one.
  Answer a = request("GET", "/api/app/status", "", {});
  ASSERT_EQ(a.status, 200);
  Json status = a.json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : status.items()) keys.push_back(key);
  // The order is checked as well as the names, since the page relies on it.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"ok", "version", "port", "base_url", "inbox", "data_dir",
                                      "app", "watcher", "kakao", "settings", "last_action"}));
  EXPECT_EQ(status["port"], port_);
  EXPECT_EQ(status["base_url"], "http://127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(status["inbox"], (data() / "inbox").string());
  EXPECT_EQ(status["app"], false);
  EXPECT_EQ(status["kakao"]["chats"], Json::array());
  EXPECT_EQ(status["last_action"], nullptr);
  // The interval is written with its fraction, and nothing has run yet.
  EXPECT_NE(a.body.find(R"("watcher":{"interval_secs":10.0,"last_run":null,"last_result":null,)"),
            std::string::npos)
      << a.body;
  // A fresh data folder starts with all three settings on.
  EXPECT_EQ(dump_compact(status["settings"]),
            R"({"launch_kakao_on_start":true,"embed_kakao":true,"notify_feed":true})");
}

// Element 0's name is sanitized to a_b, element 1 is blank and skipped so index 1 is never used,
// and the ".txt" name and the numeric name both become chat; the names keep positions 0, 2 and 3.
TEST_F(AppApiE2E, ImportNamesFilesByPositionAndIngestsThem) {
  const std::string text =
      "가져온 방 님과 카카오톡 대화\n저장한 날짜 : 2024-01-05 18:00:00\n\n"
      "2024년 1월 5일 오후 2:03, 민수 : 안녕\n";
  Json body{{"files",
             {{{"name", "..\\a:b.txt"}, {"text", text}},
              {{"name", "blank.txt"}, {"text", "  \n"}},
              {{"name", ".txt"}, {"text", text + "2024년 1월 5일 오후 2:04, 민수 : 둘\n"}},
              {{"name", 5}, {"text", "no name"}}}}};
  Answer a = request("POST", "/api/import", dump_compact(body), {"X-Murmel: ui"});
  ASSERT_EQ(a.status, 200) << a.body;
  Json result = a.json();
  ASSERT_EQ(result["saved"].size(), 3u) << a.body;
  const std::string inbox = (data() / "inbox").string() + "/";
  const std::regex positions[] = {std::regex(inbox + R"(\d+_0_a_b\.txt)"),
                                  std::regex(inbox + R"(\d+_2_chat\.txt)"),
                                  std::regex(inbox + R"(\d+_3_chat\.txt)")};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(std::regex_match(result["saved"][i].get<std::string>(), positions[i]))
        << result["saved"][i];
  }
  // Written by the service itself, so taken at once; the note without messages is refused.
  EXPECT_EQ(result["processed"], 2) << a.body;
  EXPECT_EQ(result["ok"], true);
  // The pass result keeps ok as its first key even after pass and saved are added.
  EXPECT_EQ(result.items().begin().key(), "ok");
  Json status = request("GET", "/api/app/status").json();
  EXPECT_EQ(status["watcher"]["last_result"]["processed"], 2);
  EXPECT_TRUE(status["watcher"]["last_run"].is_number_float());

  Answer empty = request("POST", "/api/import", R"({"files": []})");
  // With no files, no pass runs: the fixed empty answer with saved appended, byte for byte.
  EXPECT_EQ(empty.body, R"({"ok":true,"processed":0,"results":[],"saved":[]})");
}

TEST_F(AppApiE2E, SettingsAndWindowCommandsUnderServe) {
  struct Case {
    std::string path, body;
    int status;
    std::string answer;
  };
  // The 409 cases are commands that need the app window; under headless serve they answer
  // app_only. notify_feed works without it.
  const Case cases[] = {
      {"/api/app/settings", R"({"key":"notify_feed","value":"yes"})", 400,
       R"({"ok":false,"error":"bad_setting"})"},
      {"/api/app/settings", R"({"key":"other","value":true})", 400,
       R"({"ok":false,"error":"bad_setting"})"},
      {"/api/app/settings", R"({"key":"notify_feed","value":false})", 200, R"({"ok":true})"},
      {"/api/app/settings", R"({"key":"embed_kakao","value":true})", 409, ""},
      {"/api/app/kakao/open", "", 409, ""},
      {"/api/app/kakao/panel", "", 409, ""},
      {"/api/app/kakao/import", R"({"chat": 3})", 400, R"({"ok":false,"error":"chat_required"})"},
      {"/api/app/kakao/import", R"({"chat": ""})", 409, ""},
      {"/api/nothing", "", 404, R"({"ok":false,"error":"not_found"})"},
      // A route's path exactly, nothing around it; a GET route is no POST route.
      {"/api/app/settings/", R"({"key":"notify_feed","value":true})", 404,
       R"({"ok":false,"error":"not_found"})"},
      {"/api/app/kakao", "", 404, R"({"ok":false,"error":"not_found"})"},
      {"/api/syn", "", 404, R"({"ok":false,"error":"not_found"})"},
      {"/api/app/agents", "", 404, R"({"ok":false,"error":"not_found"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    Answer a = request("POST", c.path, c.body);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 409) {
      EXPECT_EQ(a.json()["error"], "app_only");
    } else {
      EXPECT_EQ(a.body, c.answer);
    }
  }
  // The accepted notify_feed false has been written and is read back by the status.
  EXPECT_EQ(request("GET", "/api/app/status").json()["settings"]["notify_feed"], false);
}

TEST_F(AppApiE2E, PostsNeedTheInterfaceHeaderExactly) {
  struct Case {
    std::vector<std::string> headers;
    int status;
  };
  // The header name matches in any case, while the value must be exactly "ui".
  const Case cases[] = {
      {{}, 403},
      {{"x-murmel: ui"}, 200},
      {{"X-Murmel: UI"}, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.headers));
    Answer a = request("POST", "/api/sync", "", c.headers);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 403) {
      EXPECT_EQ(a.json()["error"], "ui_only");
    }
  }
}

TEST_F(AppApiE2E, ServesTheInterfaceFiles) {
  struct Case {
    std::string path;
    int status;
    std::string content_type;
  };
  // The last case tries to climb out of the served files and must get the same 404 as a missing
  // file.
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/index.html", 200, "text/html; charset=utf-8"},
      {"/app.js", 200, "application/javascript; charset=utf-8"},
      {"/app.css", 200, "text/css; charset=utf-8"},
      {"/ai.js", 200, "application/javascript; charset=utf-8"},
      {"/ai.css", 200, "text/css; charset=utf-8"},
      {"/graph.js", 200, "application/javascript; charset=utf-8"},
      {"/core.js", 200, "application/javascript; charset=utf-8"},
      {"/views.js", 200, "application/javascript; charset=utf-8"},
      {"/chat.js", 200, "application/javascript; charset=utf-8"},
      {"/ai-settings.js", 200, "application/javascript; charset=utf-8"},
      {"/fonts/pretendardvariable-dynamic-subset.css", 200, "text/css; charset=utf-8"},
      {"/missing.js", 404, "application/json; charset=utf-8"},
      {"/../CMakeLists.txt", 404, "application/json; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Answer a = request("GET", c.path, "", {});
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.content_type, c.content_type);
    // A browser keeps no copy: after an upgrade the page comes from the new program.
    EXPECT_EQ(a.cache_control, "no-store");
  }
  // The font files the style sheet names, too.
  const std::string fonts = request("GET", "/fonts/pretendardvariable-dynamic-subset.css").body;
  std::smatch font;
  // Takes the first woff2 url in the style sheet, with or without a leading "./", so the test
  // follows whatever font file the sheet names.
  ASSERT_TRUE(std::regex_search(fonts, font, std::regex(R"(url\(\.?/?([^)'"]+\.woff2)\))")))
      << fonts.substr(0, 300);
  Answer woff = request("GET", "/fonts/" + font[1].str(), "", {});
  EXPECT_EQ(woff.status, 200) << font[1];
  EXPECT_EQ(woff.content_type, "font/woff2");
  EXPECT_EQ(woff.cache_control, "no-store");
  // The page served for "/" must be the source index.html byte for byte.
  std::string page =
      testing::read_text(std::filesystem::path(MURMEL_SOURCE_DIR) / "service/web/index.html");
  EXPECT_EQ(request("GET", "/", "", {}).body, page);
}

TEST_F(AppApiE2E, EveryRecordedPassHasANumberThatItsAnswerAndTheStatusShow) {
  // Re-reads the status on each call, so it always shows the latest recorded pass.
  const auto last_pass = [&] {
    return request("GET", "/api/app/status").json()["watcher"]["pass"];
  };
  EXPECT_EQ(last_pass(), 0);
  const std::string text =
      "번호 방 님과 카카오톡 대화\n저장한 날짜 : 2024-01-05 18:00:00\n\n"
      "2024년 1월 5일 오후 2:03, 민수 : 안녕\n";
  struct Case {
    std::string path, body;
    Json pass;  // in the answer
    int status_pass;
  };
  // Pass numbers rise by one for each pass, whether it came from sync or import.
  const Case cases[] = {
      {"/api/sync", "", 1, 1},
      {"/api/import", dump_compact(Json{{"files", {{{"name", "a.txt"}, {"text", text}}}}}), 2, 2},
      // Nothing written, no pass: the answer has no number and the status keeps the last one.
      {"/api/import", R"({"files": []})", nullptr, 2},
      {"/api/sync", "", 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    Json answer = request("POST", c.path, c.body).json();
    EXPECT_EQ(answer.value("pass", Json()), c.pass) << answer;
    EXPECT_EQ(last_pass(), c.status_pass);
  }
}

TEST(AppApiToolMissing, TheAnswersNameThisSystemsFiles) {
  const auto& names = platform::program_names();
  // The names are those of the files this build makes.
  ASSERT_TRUE(std::filesystem::exists(testing::binary_dir() / names.app)) << names.app;
  ASSERT_TRUE(std::filesystem::exists(testing::binary_dir() / names.tool)) << names.tool;
  ASSERT_TRUE(names.tool_object.starts_with(names.tool));
  ASSERT_TRUE(names.tool_subject.starts_with(names.tool));

  // The app alone in a folder: no tool beside it to install.
  TempDir dir;
  // A folder of its own, so there is no tool file beside the copied program.
  const auto program = dir / "lone" / std::string(names.app);
  std::filesystem::create_directories(program.parent_path());
  std::filesystem::copy_file(testing::binary_dir() / names.app, program);
  // Adds the owner's execute bit so the copy can be started.
  std::filesystem::permissions(program, std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  Service service(program, dir.path(), dir / "data");

  // The copied app finds no tool, so the report marks it unavailable and carries the note naming
  // this system's files.
  Json cli = service.request("GET", "/api/app/agents", "", {}).json()["cli"];
  EXPECT_EQ(cli["available"], false) << cli;
  EXPECT_EQ(cli["note"], "이 빌드에는 " + std::string(names.tool_subject) +
                             " 들어 있지 않습니다. 사이트에서 내려받아 " + std::string(names.app) +
                             " 옆에 두세요.");
  Answer install = service.request("POST", "/api/app/agents/install-cli");
  EXPECT_EQ(install.status, 404);
  EXPECT_EQ(install.json()["error"], std::string(names.tool_object) +
                                         " 찾지 못했습니다. 사이트에서 내려받아 " +
                                         std::string(names.app) + " 옆에 두세요.");
}

TEST_F(AppApiE2E, AgentsReportAndInstallingTheTool) {
  Answer a = request("GET", "/api/app/agents", "", {});
  ASSERT_EQ(a.status, 200);
  Json report = a.json();
  // murmel lies beside murmel-app in the build, so the tool can be installed.
  EXPECT_EQ(report["cli"]["available"], true) << a.body;
  // When the tool is available, no note is added.
  EXPECT_FALSE(report["cli"].contains("note")) << a.body;
  EXPECT_TRUE(report.contains("notification_feed"));
  EXPECT_EQ(std::prev(report.end()).key(), "notification_feed");

  Answer install = request("POST", "/api/app/agents/install-cli");
  ASSERT_EQ(install.status, 200) << install.body;
  // Installing puts the tool under the data folder's bin.
  EXPECT_TRUE(std::filesystem::exists(data() / "bin/murmel"));
  // An unknown client id is refused with 400 and ok false.
  Answer unknown = request("POST", "/api/app/agents/register", R"({"client":"nobody"})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.json()["ok"], false);
}

}  // namespace
}  // namespace murmel
