// The AI assistant's routes through the real murmel-app serve: its own data folder, HOME and seal
// key; the provider, the model lists and the ChatGPT sign-in server are one scripted mock on
// 127.0.0.1 speaking their wire formats; curl plays the page and a stand-in xdg-open the browser.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "ai/chatgpt_login.h"
#include "common/json.h"
#include "platform/tcp.h"
#include "tests/mock_http.h"
#include "tests/testing.h"

namespace murmel {
namespace {

using testing::MockHttpServer;
using testing::MockResponse;
using testing::RecordedRequest;
using testing::TempDir;

// Runs a real serve process per test, each with a fresh temporary data folder, HOME and port, and
// points the provider, model-list and sign-in addresses at one mock HTTP server through
// environment variables. Every test reaches the server only through curl, via request, post and
// get, and steers the mock's chat answers with chat_with. It then checks both the JSON the routes
// return and the requests the mock recorded. The mock answers on its own threads, so chat_ and
// nonce_ are only touched under mutex_. kKey is the stored key the tests hunt for in headers,
// answers and files on disk.
constexpr std::string_view kKey = "sk-test-secret-4d7c19";

// status stays 0 and body empty when curl's output held no newline; json() gives an empty Json
// instead of a parse error, so checks on a bad answer compare against null.
struct Answer {
  int status = 0;
  std::string body;
  Json json() const { return parse_json(body).value_or(Json()); }
};

// An OpenAI-compatible streamed answer of `pieces`, with usage and a finish marker.
MockResponse completion(const std::vector<std::string>& pieces) {
  // Each piece becomes one delta event. After them come a finish event with an empty delta, a
  // usage-only event with no choices (120 and 7, which ChatStreamsItsAnswerWithCitations expects
  // back as input and output tokens), and the [DONE] marker.
  std::vector<std::string> events;
  for (const auto& piece : pieces) {
    events.push_back(Json{{"choices", {{{"delta", {{"content", piece}}}}}}}.dump());
  }
  events.push_back(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})");
  events.push_back(R"({"choices":[],"usage":{"prompt_tokens":120,"completion_tokens":7}})");
  events.push_back("[DONE]");
  return MockResponse::events(events);
}

// The content of the last entry of the request's messages array, which is where the tests find the
// prompt the service built; "" when the body is not JSON or has no messages.
std::string user_message(const RecordedRequest& request) {
  const Json body = parse_json(request.body).value_or(Json());
  if (!body.contains("messages") || body["messages"].empty()) return "";
  return body["messages"].back().value("content", "");
}

// Header with alg none, the claims base64url-encoded, and a fixed word where a signature would go.
std::string jwt(const Json& claims) {
  return base64url_encode(R"({"alg":"none"})") + "." + base64url_encode(claims.dump()) + ".sig";
}

// Each TEST_F builds the fixture anew, so no state is shared between tests.
class AiRoutesE2E : public ::testing::Test {
 protected:
  // The order matters: rooms are imported and synced before serve starts, and the browser script
  // and mock handler exist before the server could call them.
  AiRoutesE2E() {
    testing::copy_examples_to_inbox(data());
    auto sync = testing::run_process({(testing::binary_dir() / "murmel-app").string(), "--data-dir",
                                      data().string(), "inbox-sync"},
                                     env());
    // EXPECT rather than ASSERT because googletest's fatal assertions cannot be used in a
    // constructor.
    EXPECT_EQ(sync.exit_code, 0) << sync.out << sync.err;
    std::filesystem::create_directories(bin());
    // The script writes the URL to url.tmp and then renames it to url, so a test that sees url
    // exists reads the whole URL, never a half-written one; printf '%s' adds no newline and
    // expands no escapes.
    testing::write_text(bin() / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"" +
                                                (bin() / "url.tmp").string() + "\" && mv \"" +
                                                (bin() / "url.tmp").string() + "\" \"" +
                                                (bin() / "url").string() + "\"\n");
    // owner_all makes the script executable; it is found ahead of any other xdg-open because env()
    // puts bin() first in PATH.
    std::filesystem::permissions(bin() / "xdg-open", std::filesystem::perms::owner_all);
    mock_.respond_with([this](const RecordedRequest& request) { return answer(request); });
    // The variables travel as NAME=value arguments to env, which sets them before running the
    // program; each env() entry must hold a value because it is dereferenced with *.
    std::vector<std::string> argv{"/usr/bin/env"};
    for (const auto& [name, value] : env()) argv.push_back(name + "=" + *value);
    for (const auto& part : {(testing::binary_dir() / "murmel-app").string(), std::string("--port"),
                             std::to_string(port_), std::string("--data-dir"), data().string(),
                             std::string("serve")}) {
      argv.push_back(part);
    }
    // Runs last in the constructor, once mock_, port_ and the data folder are ready.
    server_.emplace(argv);
  }

  std::filesystem::path data() const { return dir_ / "data"; }
  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path bin() const { return dir_ / "bin"; }

  // The sign-in and API bases both point at the mock. The client id prefix matches the token's
  // audience "app_reg_9" and the callback's client_id. TZ is fixed so times render the same on
  // every machine.
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"HOME", home().string()},
            {"XDG_CONFIG_HOME", (home() / ".config").string()},
            {"PATH", bin().string() + ":/usr/bin:/bin"},
            {"TZ", "Asia/Seoul"},
            {"MURMEL_OPENAI_AUTH_BASE", mock_.base_url()},
            {"MURMEL_OPENAI_API_BASE", mock_.base_url()},
            {"MURMEL_OPENAI_CLIENT_ID", "pre_registration_id"},
            {"MURMEL_OPENAI_REG_PREFIX", "app_reg"}};
  }

  // The mock's answers by path; `chat_` answers the chat completions.
  MockResponse answer(const RecordedRequest& request) {
    // The handler runs with mutex_ held, so chat_with on the test thread cannot swap it mid-call;
    // a handler must therefore never call chat_with itself.
    if (request.target == "/v1/chat/completions") {
      std::lock_guard lock(mutex_);
      return chat_(request);
    }
    // Three ids; ConnectionTestModelsAndNoSecretLeft expects only two chat models back, so the
    // embedding id is dropped by the service.
    if (request.target == "/v1/models") {
      return MockResponse::json(
          200, R"({"data":[{"id":"gpt-5-mini"},{"id":"o4"},{"id":"text-embedding-3"}]})");
    }
    // The nonce comes from nonce_, which ChatgptSignInThroughTheService sets from the authorize
    // URL before it calls back; exp is far in the future so the token never reads as expired.
    if (request.target == "/api/accounts/oauth/token") {
      Json claims = {{"iss", mock_.base_url()},
                     {"aud", "app_reg_9"},
                     {"sub", "acct-1"},
                     {"email", "me@example.com"},
                     {"exp", 9'999'999'999}};
      std::lock_guard lock(mutex_);
      claims["nonce"] = nonce_;
      return MockResponse::json(200, Json{{"access_token", "chatgpt-access"},
                                          {"refresh_token", "chatgpt-refresh"},
                                          {"expires_in", 3600},
                                          {"id_token", jwt(claims)}}
                                         .dump());
    }
    // Any other path gets a 404 with an empty object.
    return MockResponse::json(404, "{}");
  }

  void chat_with(std::function<MockResponse(const RecordedRequest&)> handler) {
    std::lock_guard lock(mutex_);
    chat_ = std::move(handler);
  }

  // With -o - the body goes to stdout and -w appends a newline and the status code, so the last
  // newline splits them even when the body has newlines of its own: "{...}\n200" gives body
  // "{...}" and status 200.
  Answer request(const std::string& method, const std::string& path,
                 const Json& body = nullptr) const {
    std::vector<std::string> argv{"/usr/bin/curl", "-s", "-X", method, "-H",
                                  "X-Murmel: ui",  "-o", "-",  "-w",   "\n%{http_code}"};
    if (!body.is_null()) argv.insert(argv.end(), {"--data-binary", body.dump()});
    argv.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
    auto run = testing::run_process(argv);
    Answer answer;
    const auto cut = run.out.rfind('\n');
    if (cut == std::string::npos) return answer;
    answer.body = run.out.substr(0, cut);
    // atoi reads the digits after the cut; status stays 0 when curl could not connect.
    answer.status = std::atoi(run.out.c_str() + cut + 1);
    return answer;
  }
  // A wrong status is recorded with EXPECT, not ASSERT, so the test goes on with whatever body
  // came back.
  Json post(const std::string& path, const Json& body, int status = 200) const {
    Answer a = request("POST", path, body);
    EXPECT_EQ(a.status, status) << path << " " << a.body;
    return a.json();
  }
  Json get(const std::string& path, int status = 200) const {
    Answer a = request("GET", path);
    EXPECT_EQ(a.status, status) << path << " " << a.body;
    return a.json();
  }

  // Slugs of every room the list route returns, which configure and the Ollama test choose all at
  // once.
  std::vector<std::string> slugs() const {
    std::vector<std::string> out;
    const Json rooms = get("/api/v1/rooms");
    for (const Json& room : rooms["rooms"]) out.push_back(room["slug"]);
    return out;
  }

  // OpenAI with the mock as its address and a stored key, all rooms chosen.
  void configure(bool consent) {
    post("/api/ai/settings",
         {{"provider", "openai"}, {"key", kKey}, {"endpoint", mock_.base_url() + "/v1"}});
    post("/api/ai/rooms", {{"rooms", slugs()}});
    if (consent) post("/api/ai/consent", {{"provider", "openai"}, {"accept", true}});
  }

  // Polls a job until it ends, joining its deltas; the last poll document.
  Json poll(const Json& job, std::string* streamed = nullptr) const {
    std::uint64_t offset = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    Json view;
    do {
      view = get("/api/ai/jobs/" + job.dump() + "?from=" + std::to_string(offset));
      if (streamed) *streamed += view.value("delta", "");
      offset = view.value("offset", offset);
      // The last view is returned whether the job ended or the 30 s ran out, so callers must check
      // status themselves.
      if (view["status"] != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    } while (std::chrono::steady_clock::now() < deadline);
    return view;
  }

  TempDir dir_;
  MockHttpServer mock_;
  std::uint16_t port_ = testing::free_loopback_port();
  std::mutex mutex_;
  std::function<MockResponse(const RecordedRequest&)> chat_ = [](const RecordedRequest&) {
    return completion({"OK"});
  };
  std::string nonce_;
  // Declared last, so it is destroyed first: the server stops before the mock server and the
  // temporary folder go away.
  std::optional<testing::ServingProcess> server_;
};

// Before any settings nothing is active; eight providers are listed.
TEST_F(AiRoutesE2E, NothingLeavesWithoutConsent) {
  const Json view = get("/api/ai/settings");
  EXPECT_EQ(view["active"], nullptr);
  ASSERT_EQ(view["providers"].size(), 8u);
  configure(false);

  const Json refused = post("/api/ai/chat", {{"question", "스터디는 언제야?"}}, 409);
  EXPECT_EQ(
      refused.dump(),
      Json({{"ok", false},
            {"error", "consent_required"},
            {"provider", "openai"},
            {"label", "OpenAI API 키"},
            {"destination", "OpenAI 서버"},
            {"message",
             "고른 방의 대화 원문이 OpenAI 서버로 전송됩니다. 먼저 안내를 확인하고 동의하세요."}})
          .dump());
  post("/api/ai/graph/extract", Json::object(), 409);
  EXPECT_EQ(get("/api/ai/graph/estimate")["ok"], true);  // counting sends nothing
  // The streamed target is only evaluated when the check fails, that is when a request exists.
  EXPECT_TRUE(mock_.requests().empty()) << mock_.requests()[0].target;

  // Consent, and then its withdrawal (accept omitted).
  EXPECT_EQ(post("/api/ai/consent",
                 {{"provider", "openai"}, {"accept", true}})["providers"][5]["consented"],
            true);
  // Omitting accept withdraws consent, and chat is refused again without reaching the mock.
  EXPECT_EQ(post("/api/ai/consent", {{"provider", "openai"}})["providers"][5]["consented"], false);
  post("/api/ai/chat", {{"question", "스터디는 언제야?"}}, 409);
  EXPECT_TRUE(mock_.requests().empty());
  EXPECT_EQ(post("/api/ai/consent", {{"provider", "nobody"}}, 400)["error"], "공급자를 고르세요.");
}

TEST_F(AiRoutesE2E, ChatStreamsItsAnswerWithCitations) {
  configure(true);
  std::string cited_id;
  // The handler cites the first [m:<digits>] id it finds in the prompt, twice, across pieces that
  // split the marker from its text.
  chat_with([&cited_id](const RecordedRequest& request) {
    std::smatch m;
    const std::string message = user_message(request);
    if (std::regex_search(message, m, std::regex(R"(\[m:(\d+)\])"))) cited_id = m[1];
    return completion(
        {"스터디는 ", "화요일입니다 [m:" + cited_id + "]", " 그리고 [m:" + cited_id + "]."});
  });
  const Json started =
      post("/api/ai/chat", {{"question", "스터디 모임은 언제 해?"}, {"history", Json::array()}});
  ASSERT_EQ(started["ok"], true) << started;
  std::string streamed;
  const Json done = poll(started["job"], &streamed);
  EXPECT_EQ(done["status"], "done") << done;
  EXPECT_EQ(done["error"], nullptr);
  ASSERT_FALSE(cited_id.empty());
  EXPECT_EQ(streamed, "스터디는 화요일입니다 [m:" + cited_id + "] 그리고 [m:" + cited_id + "].");
  // Cited twice in the answer, listed once in meta.
  EXPECT_EQ(done["meta"]["cited"], Json::array({std::stoll(cited_id)}));
  EXPECT_EQ(done["meta"]["usage"], Json({{"input_tokens", 120}, {"output_tokens", 7}}));
  EXPECT_EQ(done["meta"]["provider"], "OpenAI API 키");
  EXPECT_FALSE(done["meta"]["sources"].empty());

  const auto requests = mock_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + std::string(kKey));
  // The prompt carries the question under a "## 질문" heading.
  EXPECT_NE(user_message(requests[0]).find("## 질문\n스터디 모임은 언제 해?"), std::string::npos);

  // Edge cases: a non-numeric or unknown job id is 404, cancelling an unknown job answers 200 with
  // ok false, an empty question is 400 and an unknown AI route 404.
  EXPECT_EQ(get("/api/ai/jobs/abc", 404)["error"], "job_not_found");
  EXPECT_EQ(get("/api/ai/jobs/987654", 404)["error"], "job_not_found");
  EXPECT_EQ(post("/api/ai/jobs/987654/cancel", Json::object())["ok"], false);
  EXPECT_EQ(post("/api/ai/chat", {{"question", ""}}, 400)["error"],
            "질문을 1~2,000자로 입력하세요.");
  EXPECT_EQ(post("/api/ai/nowhere", Json::object(), 404)["error"], "not_found");
}

TEST_F(AiRoutesE2E, CancelEndsAStreamingChat) {
  configure(true);
  // Only the first piece is sent and the connection is held open, so the job stays running until
  // cancelled.
  chat_with([](const RecordedRequest&) {
    MockResponse response = completion({"천천히 ", "답하는 중"});
    response.chunks.resize(1);
    response.hold_open = true;
    return response;
  });
  const Json job = post("/api/ai/chat", {{"question", "스터디 모임은 언제 해?"}})["job"];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits until the first piece has arrived, seen as a non-zero offset, so the cancel lands
  // mid-stream.
  while (get("/api/ai/jobs/" + job.dump())["offset"] == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(post("/api/ai/jobs/" + job.dump() + "/cancel", Json::object())["ok"], true);
  std::string streamed;
  const Json view = poll(job, &streamed);
  EXPECT_EQ(view["status"], "cancelled");
  EXPECT_EQ(view["error"], nullptr);
  // The text received before cancelling is kept, and a cancel is not reported as an error.
  EXPECT_EQ(streamed, "천천히 ");
}

TEST_F(AiRoutesE2E, ConnectionTestModelsAndNoSecretLeft) {
  configure(false);
  // The connection test needs no consent and reaches the mock with the stored key.
  const Json tested = post("/api/ai/test", Json::object());
  EXPECT_EQ(tested["ok"], true) << tested;
  EXPECT_EQ(tested["reply"], "OK");
  EXPECT_EQ(tested["model"], "gpt-5-mini");
  const Json models = post("/api/ai/models", {{"provider", "openai"}});
  EXPECT_EQ(models["models"].size(), 2u) << models;  // the embedding model is not for chat

  // A key tried against another address is sent there; the stored one never is.
  MockHttpServer other;
  other.respond(MockResponse::json(401, R"({"error":{"message":"bad key"}})"));
  // A trial address the key was not saved for receives no key; the 401 answer is not checked.
  post("/api/ai/models", {{"provider", "openai"}, {"endpoint", other.base_url() + "/v1"}});
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].header("Authorization").value_or("").find(kKey), std::string::npos);

  // A refusal that repeats the key: masked in the answer, and the key is nowhere on disk.
  chat_with([](const RecordedRequest&) {
    return MockResponse::json(
        401, Json{{"error", {{"message", "invalid key " + std::string(kKey)}}}}.dump());
  });
  // The mock's refusal quotes the key; the answer must show the mask instead.
  const Answer failed = request("POST", "/api/ai/test", Json::object());
  EXPECT_NE(failed.body.find("[가림]"), std::string::npos) << failed.body;
  EXPECT_EQ(failed.body.find(kKey), std::string::npos);
  // Every regular file under the data folder and HOME is read as bytes and must not hold the key.
  for (const auto& root : {data(), home()}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(bytes.find(kKey), std::string::npos) << entry.path();
    }
  }
  EXPECT_EQ(get("/api/ai/settings").dump().find(kKey), std::string::npos);
}

TEST_F(AiRoutesE2E, ConsentAndStoredKeyStayWithTheirAddress) {
  configure(true);
  MockHttpServer other;
  other.respond(completion({"OK"}));
  const std::string elsewhere =
      "OpenAI API 키: 저장된 키는 다른 주소용입니다. 이 주소에 쓸 키를 다시 입력하세요.";
  const std::pair<std::string, Json> model_calls[] = {
      {"/api/ai/test", Json::object()},
      {"/api/ai/chat", {{"question", "스터디 모임은 언제 해?"}}},
      {"/api/ai/graph/extract", Json::object()},
      {"/api/ai/models", {{"provider", "openai"}}},
  };

  // The address moves to another host: the consent is withdrawn and the key stays behind.
  Json view =
      post("/api/ai/settings", {{"provider", "openai"}, {"endpoint", other.base_url() + "/v1"}});
  EXPECT_EQ(view["providers"][5]["consented"], false);
  EXPECT_EQ(view["providers"][5]["has_key"], false);
  for (const auto& [path, body] : model_calls) {
    EXPECT_EQ(post(path, body, 400)["error"], elsewhere) << path;
  }

  // The same key entered again for the new host: it may go there, chat text may not yet.
  view = post("/api/ai/settings", {{"provider", "openai"}, {"key", kKey}});
  EXPECT_EQ(view["providers"][5]["has_key"], true);
  EXPECT_EQ(view["providers"][5]["consented"], false);
  EXPECT_EQ(post("/api/ai/chat", {{"question", "스터디 모임은 언제 해?"}}, 409)["error"],
            "consent_required");
  EXPECT_EQ(post("/api/ai/graph/extract", Json::object(), 409)["error"], "consent_required");
  EXPECT_TRUE(other.requests().empty());
  EXPECT_TRUE(mock_.requests().empty());

  // The connection test asks no consent; it reaches the new host with the key saved for it.
  EXPECT_EQ(post("/api/ai/test", Json::object())["ok"], true);
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].header("Authorization"), "Bearer " + std::string(kKey));

  // Models tried at the first host's address do not take the key saved for the second; another
  // path on the key's own host does.
  post("/api/ai/models", {{"provider", "openai"}, {"endpoint", mock_.base_url() + "/v1"}});
  ASSERT_EQ(mock_.requests().size(), 1u);
  EXPECT_EQ(mock_.requests()[0].header("Authorization").value_or("").find(kKey), std::string::npos);
  post("/api/ai/models", {{"provider", "openai"}, {"endpoint", other.base_url() + "/v2"}});
  ASSERT_EQ(other.requests().size(), 2u);
  EXPECT_EQ(other.requests()[1].target, "/v2/models");
  EXPECT_EQ(other.requests()[1].header("Authorization"), "Bearer " + std::string(kKey));
}

TEST_F(AiRoutesE2E, OllamaIsLocalOnlyOnThisComputer) {
  post("/api/ai/rooms", {{"rooms", slugs()}});
  // A loopback address counts as this PC: no consent is asked and the key goes to the address it
  // was saved with.
  Json view = post("/api/ai/settings", {{"provider", "ollama"},
                                        {"endpoint", mock_.base_url()},
                                        {"model", "llama3"},
                                        {"key", "ollama-token"}});
  EXPECT_EQ(view["providers"][7]["local"], true);
  EXPECT_EQ(view["providers"][7]["destination"], "이 PC의 Ollama (외부 전송 없음)");

  // On this PC: no consent asked, and the key goes to the address it was saved for.
  Json started = post("/api/ai/chat", {{"question", "스터디 모임은 언제 해?"}});
  ASSERT_EQ(started["ok"], true) << started;
  EXPECT_EQ(poll(started["job"])["status"], "done");
  ASSERT_EQ(mock_.requests().size(), 1u);
  EXPECT_EQ(mock_.requests()[0].header("Authorization"), "Bearer ollama-token");

  // Another address on this PC: still no consent, but the key is not sent there.
  MockHttpServer other;
  other.respond(completion({"OK"}));
  // Another loopback port: still local, but no request to it may carry an Authorization header.
  post("/api/ai/settings", {{"provider", "ollama"}, {"endpoint", other.base_url()}});
  started = post("/api/ai/chat", {{"question", "스터디 모임은 언제 해?"}});
  ASSERT_EQ(started["ok"], true) << started;
  EXPECT_EQ(poll(started["job"])["status"], "done");
  EXPECT_EQ(post("/api/ai/test", Json::object())["ok"], true);
  started = post("/api/ai/graph/extract", Json::object());
  ASSERT_EQ(started["ok"], true) << started;
  EXPECT_EQ(poll(started["job"])["status"], "done");  // unusable answers, but every chunk sent
  const std::size_t sent = other.requests().size();
  // At least one request each from chat, test and extraction.
  ASSERT_GE(sent, 3u);
  for (const auto& request : other.requests()) {
    EXPECT_EQ(request.header("Authorization"), std::nullopt) << request.target;
  }

  // A server elsewhere: consent first, and the page, the refusal and the estimate say where the
  // text goes.
  view = post("/api/ai/settings",
              {{"provider", "ollama"}, {"endpoint", "https://ollama.example.invalid:11434"}});
  EXPECT_EQ(view["providers"][7]["local"], false);
  EXPECT_EQ(view["providers"][7]["destination"], "ollama.example.invalid의 Ollama 서버");
  const Json refused = post("/api/ai/chat", {{"question", "스터디 모임은 언제 해?"}}, 409);
  EXPECT_EQ(refused["destination"], "ollama.example.invalid의 Ollama 서버");
  EXPECT_EQ(refused["message"],
            "고른 방의 대화 원문이 ollama.example.invalid의 Ollama 서버로 전송됩니다. 먼저 안내를 "
            "확인하고 동의하세요.");
  EXPECT_EQ(post("/api/ai/graph/extract", Json::object(), 409)["error"], "consent_required");
  const Json estimate = get("/api/ai/graph/estimate");
  EXPECT_EQ(estimate["cost_usd"], nullptr);
  EXPECT_EQ(estimate["billing"],
            "ollama.example.invalid의 Ollama 서버에서 처리합니다. 단가를 몰라 금액은 표시하지 "
            "않습니다.");
  EXPECT_EQ(mock_.requests().size(), 1u);
  EXPECT_EQ(other.requests().size(), sent);
}

TEST_F(AiRoutesE2E, ConnectionTestShowsTheFirst80CharactersOfTheReply) {
  configure(false);
  // Ten Hangul syllables, three UTF-8 bytes each; eighty holds 80 characters in 240 bytes.
  const std::string ten = "가나다라마바사아자차";
  std::string eighty;
  for (int i = 0; i < 8; ++i) eighty += ten;
  struct Case {
    std::vector<std::string> pieces;
    std::string reply;
  };
  // 81 characters in one piece cut to 80; 135 bytes (45 characters) then 35 plus 10 more, so the
  // cut spans pieces and counts characters, not bytes; exactly 80 kept whole; a short reply
  // unchanged.
  const Case cases[] = {
      {{eighty + "카"}, eighty},
      {{eighty.substr(0, 3 * 45), eighty.substr(3 * 45) + ten}, eighty},
      {{eighty}, eighty},
      {{"짧은 답"}, "짧은 답"},
  };
  for (const auto& c : cases) {
    chat_with([&c](const RecordedRequest&) { return completion(c.pieces); });
    const Json tested = post("/api/ai/test", Json::object());
    EXPECT_EQ(tested["ok"], true) << tested;
    EXPECT_EQ(tested["reply"], c.reply) << c.pieces.size();
  }
}

TEST_F(AiRoutesE2E, ExtractionEstimateProgressAndReset) {
  configure(true);
  const Json estimate = get("/api/ai/graph/estimate");
  // Three rooms come from the copied examples.
  EXPECT_EQ(estimate["rooms"], 3);
  EXPECT_EQ(estimate["cost_usd"], nullptr);
  EXPECT_EQ(estimate["billing"],
            "API 사용량만큼 과금됩니다. 모델 단가를 몰라 금액은 표시하지 않습니다.");

  // Each request cites the first message id, found as "\n[<id>] " in the prompt, so every chunk
  // yields one entity and one relation.
  chat_with([](const RecordedRequest& request) {
    std::smatch m;
    const std::string message = user_message(request);
    std::regex_search(message, m, std::regex(R"(\n\[(\d+)\] )"));
    const std::string id = m[1];
    return completion(
        {R"({"entities":[{"id":"e1","type":"Project","name":"그래프 스터디 )" + id +
             R"(","evidence":[)" + id + R"(]}],)",
         R"("relations":[{"src":"room","type":"works_on","dst":"e1","confidence":0.9,"evidence":[)" +
             id + "]}]}"});
  });
  const Json started = post("/api/ai/graph/extract", Json::object());
  ASSERT_EQ(started["ok"], true) << started;
  const Json done = poll(started["job"]);
  EXPECT_EQ(done["status"], "done") << done;
  const Json summary = done["meta"]["summary"];
  EXPECT_EQ(summary["done"], estimate["chunks"]);
  EXPECT_EQ(summary["total"], estimate["chunks"]);
  EXPECT_EQ(summary["entities"], estimate["chunks"]);
  EXPECT_EQ(summary["failed"], 0);
  // One request per chunk, and a second run finds nothing new.
  EXPECT_EQ(mock_.requests().size(), estimate["chunks"].get<std::size_t>());
  EXPECT_EQ(post("/api/ai/graph/extract", Json::object())["message"],
            "새로 분석할 메시지가 없습니다.");

  const Json reset = post("/api/ai/graph/reset", Json::object());
  EXPECT_EQ(reset["removed_entities"], estimate["chunks"]);
  // After the reset every message counts as unread again.
  EXPECT_EQ(get("/api/ai/graph/estimate")["chunks"], estimate["chunks"]);  // all unread again

  // A second start while one runs names the running job.
  chat_with([](const RecordedRequest&) {
    // A held-open answer keeps the first extraction running while the second start arrives.
    MockResponse response = completion({"{"});
    response.chunks.resize(1);
    response.hold_open = true;
    return response;
  });
  const Json first = post("/api/ai/graph/extract", Json::object());
  const Json second = post("/api/ai/graph/extract", Json::object());
  EXPECT_EQ(second["job"], first["job"]);
  EXPECT_EQ(second["already_running"], true);
  post("/api/ai/jobs/" + first["job"].dump() + "/cancel", Json::object());
  EXPECT_EQ(poll(first["job"])["status"], "cancelled");
}

TEST_F(AiRoutesE2E, ChatgptSignInThroughTheService) {
  EXPECT_EQ(get("/api/ai/oauth/status").dump(),
            R"({"connected":false,"email":null,"login":{"status":"idle"}})");
  EXPECT_EQ(post("/api/ai/oauth/login", Json::object()).dump(),
            R"({"ok":true,"status":"waiting"})");
  // One deadline of 20 s covers every wait in this test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(bin() / "url") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string url = testing::read_text(bin() / "url");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      url, m, std::regex(R"(redirect_uri=http%3A%2F%2F127\.0\.0\.1%3A(\d+)%2F)")));
  const std::string port = m[1];
  ASSERT_TRUE(std::regex_search(url, m, std::regex(R"(&state=([^&]+))")));
  const std::string state = m[1];
  ASSERT_TRUE(std::regex_search(url, m, std::regex(R"(&nonce=([^&]+))")));
  {
    std::lock_guard lock(mutex_);
    // The nonce is form-decoded from the URL and stored before the callback, so the token's nonce
    // claim matches the one the service sent.
    nonce_ = form_decode(std::string(m[1]));
  }
  // curl acts as the browser returning to the callback port with the state and a code.
  auto browser =
      testing::run_process({"/usr/bin/curl", "-s",
                            "http://127.0.0.1:" + port + "/auth/callback?state=" + state +
                                "&code=abc&client_id=app_reg_9"});
  EXPECT_EQ(browser.out, "Murmel: 로그인 확인 중입니다. 앱으로 돌아가세요.");
  Json status;
  while (std::chrono::steady_clock::now() < deadline) {
    status = get("/api/ai/oauth/status");
    if (status["login"]["status"] != "waiting") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(
      status.dump(),
      R"({"connected":true,"email":"me@example.com","login":{"status":"ok","message":"me@example.com 로그인됨"}})");
  EXPECT_EQ(get("/api/ai/settings")["chatgpt"]["connected"], true);

  // A sign-in cancelled from the page, then sign-out.
  post("/api/ai/oauth/login", Json::object());
  EXPECT_EQ(post("/api/ai/oauth/cancel", Json::object()).dump(), R"({"ok":true})");
  while (std::chrono::steady_clock::now() < deadline) {
    status = get("/api/ai/oauth/status");
    if (status["login"]["status"] != "waiting") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status["login"]["message"], "로그인을 취소했습니다.");
  EXPECT_EQ(post("/api/ai/oauth/logout", Json::object()).dump(),
            R"({"ok":true,"connected":false})");
  EXPECT_EQ(get("/api/ai/oauth/status")["connected"], false);
}

}  // namespace
}  // namespace murmel
