#include "ai/chatgpt_login.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <thread>

#include "ai/settings.h"
#include "common/time.h"
#include "platform/hash.h"
#include "platform/tcp.h"
#include "tests/mock_http.h"
#include "tests/testing.h"

namespace murmel {
namespace {

using testing::MockHttpServer;
using testing::MockResponse;
using testing::read_text;
using testing::RecordedRequest;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// Whole seconds, rounded down, on the same clock the code reads, so expiry values built here line
// up with the code's own comparisons.
std::int64_t unix_now() {
  return static_cast<std::int64_t>(std::floor(unix_seconds(now())));
}

// An unsigned JWT with these claims.
std::string jwt(const Json& claims) {
  // The signature segment is a fixed word: check_id_token never verifies signatures, so any third
  // segment passes.
  return base64url_encode(R"({"alg":"none"})") + "." + base64url_encode(claims.dump()) + ".sig";
}

// "a=1&b=2" (form or query) as a map, values decoded.
std::map<std::string, std::string> parameters(std::string_view text) {
  // Keys and values are both form-decoded, so an encoded name such as "st%61te" lands under
  // "state"; a repeated key keeps its last value, and a piece with no '=' maps to an empty value.
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    const auto eq = piece.find('=');
    out[form_decode(piece.substr(0, eq))] =
        eq == std::string_view::npos ? "" : form_decode(piece.substr(eq + 1));
    // An empty piece between two '&' still produces an entry under the empty key.
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
  }
  return out;
}

// Waits (at most 20 s, never as a measure of speed) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the deadline, so a condition that turned true during the final sleep
  // still counts.
  return done();
}

// One HTTP request to the sign-in listener on 127.0.0.1; returns the whole answer.
std::string send_to_listener(std::uint16_t port, const std::string& target) {
  auto socket = platform::connect_loopback(port);
  // Failures come back as text in place of an answer, so a comparison against the expected answer
  // prints what went wrong.
  if (!socket) return "connect failed: " + socket.error();
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string_view pieces[] = {request};
  if (!platform::write_all(*socket, pieces, 3000)) return "write failed";
  std::string answer;
  char buffer[4096];
  // Reads until the listener closes the connection or stays silent for 5 s; a partial answer is
  // returned as it stands, and the exact comparisons in the tests then fail.
  while (platform::wait_readable(*socket, 5000)) {
    const auto read = platform::read_some(*socket, buffer);
    if (read.kind != platform::IoResult::Kind::kData) break;
    answer.append(buffer, read.bytes);
  }
  return answer;
}

// The listener's whole answer carrying `body`, as the browser receives it.
std::string text_answer(std::string_view body) {
  // Built byte for byte, header order included, because the tests compare the listener's whole
  // answer with this string.
  return "HTTP/1.1 200 OK\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Cache-Control: no-store\r\n"
         "Content-Length: " +
         std::to_string(body.size()) +
         "\r\n"
         "Connection: close\r\n"
         "\r\n" +
         std::string(body);
}

// Only dotted 127.x.y.z text and the exact text "::1" are answered; the check works on the text,
// so the mapped and fully written forms of a loopback address, trailing spaces and suffixes are
// all refused.
TEST(ChatgptLoginCoding, OnlyLoopbackPeersAreAnswered) {
  struct Case {
    const char* peer;
    bool answered;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.1.2.3", true},
      {"127.255.255.254", true},
      {"::1", true},
      {"192.168.0.5", false},
      {"10.127.0.1", false},
      {"128.0.0.1", false},
      {"::ffff:127.0.0.1", false},
      {"0:0:0:0:0:0:0:1", false},
      {"::2", false},
      {"fe80::1", false},
      {"127", false},
      {"127.0.0.1.evil", false},
      {"127.0.0.1 ", false},
      {"", false},
  };
  // Streaming the peer names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(is_sign_in_peer(c.peer), c.answered) << c.peer;
}

TEST(ChatgptLoginCoding, EncodingsAsTheServerReadsThem) {
  // Unreserved characters stay, a space becomes %20 rather than '+', and each UTF-8 byte of a
  // non-ASCII character is escaped on its own with uppercase hex.
  EXPECT_EQ(percent_encode("aZ09-._~ /+=&가"), "aZ09-._~%20%2F%2B%3D%26%EA%B0%80");
  // Form decoding turns '+' into a space, accepts lowercase hex, leaves a malformed or cut-off
  // escape as literal text, and turns a byte that is not valid UTF-8 into U+FFFD.
  const std::pair<std::string_view, std::string_view> decoded[] = {
      {"a%2Bb", "a+b"}, {"a+b", "a b"},      {"%zz", "%zz"},    {"%4", "%4"},
      {"%", "%"},       {"%EA%B0%80", "가"}, {"%ff", "\uFFFD"}, {"x%2fy", "x/y"},
  };
  for (const auto& [in, out] : decoded) EXPECT_EQ(form_decode(in), out) << in;
  // Unpadded output: one input byte gives two characters, two give three, three give four.
  const std::pair<std::string_view, std::string_view> encoded[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"},
  };
  for (const auto& [in, out] : encoded) EXPECT_EQ(base64url_encode(in), out);

  const auto a = random_token();
  const auto b = random_token();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 43u);
  // State, nonce and verifier all come from random_token, so each must be URL-safe without
  // escaping.
  EXPECT_EQ(
      a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  // Two draws that match would mean the source is not random at all.
  EXPECT_NE(*a, *b);
}

TEST(ChatgptLoginCoding, HostIdentifierIsKeptOnlyWhenWellFormed) {
  TempDir data;
  const auto first = read_host_id(data.path());
  ASSERT_TRUE(first);
  // 45 bytes is "urn:uuid:" (9) plus a 36-character UUID.
  ASSERT_EQ(first->size(), 45u);
  EXPECT_TRUE(first->starts_with("urn:uuid:"));
  // Index 23 is 9 + 14, the first digit of the third group, and index 28 is 9 + 19, the first
  // digit of the fourth group.
  EXPECT_EQ((*first)[23], '4');                                          // version 4
  EXPECT_NE(std::string("89ab").find((*first)[28]), std::string::npos);  // variant 10xx
  // The second call reads the stored identifier back instead of drawing a new one.
  EXPECT_EQ(*read_host_id(data.path()), *first);

  const auto file = data.path() / "ai" / "host-id.txt";
  const std::string foreign = "urn:uuid:anything-at-all-of-the-right-length";
  ASSERT_EQ(foreign.size(), 44u);
  // A 45-byte value whose body is not a UUID is still kept, so only its form, not its content,
  // decides whether the file is reused.
  write_text(file, foreign + "x");
  EXPECT_EQ(*read_host_id(data.path()), foreign + "x");
  // The file is rewritten with the new value, which the read-back below confirms.
  write_text(file, *first + "\n");  // a line break makes it 46 bytes: replaced
  const auto renewed = read_host_id(data.path());
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, *first);
  EXPECT_EQ(read_text(file), *renewed);
}

TEST(ChatgptLoginCoding, CallbackValidation) {
  // The prefix makes "app_reg_N" a valid registration and "other_1" a foreign one.
  ScopedEnv prefix("MURMEL_OPENAI_REG_PREFIX", "app_reg");
  struct Case {
    std::string target;
    std::optional<std::string> expected_client;
    std::string result;  // "code|client" or the error
  };
  // The cases trace the order of checks: a repeated name is refused first, then a wrong or missing
  // state (even an empty query), then an error reply, then the registration, then an empty code.
  // With an expected registration the callback may omit client_id and the expected one is
  // returned.
  const Case cases[] = {
      {"/auth/callback?state=S&code=C&client_id=app_reg_1", std::nullopt, "C|app_reg_1"},
      {"/auth/callback?code=C&state=S", std::string("app_reg_1"), "C|app_reg_1"},
      {"/auth/callback?state=S&state=S&code=C", std::nullopt, "중복된 콜백 항목"},
      {"/auth/callback?", std::nullopt, "로그인 state가 맞지 않습니다."},
      {"/auth/callback?state=T&code=C&client_id=app_reg_1", std::nullopt,
       "로그인 state가 맞지 않습니다."},
      {"/auth/callback?state=S&error=access_denied&client_id=app_reg_1", std::nullopt,
       "로그인이 취소되었거나 ChatGPT 구독 사용 권한이 거절되었습니다."},
      {"/auth/callback?state=S&code=C", std::nullopt, "앱 등록 ID를 받지 못했습니다."},
      {"/auth/callback?state=S&code=C&client_id=other_1", std::nullopt,
       "앱 등록 ID가 맞지 않습니다."},
      {"/auth/callback?state=S&code=C&client_id=app_reg_2", std::string("app_reg_1"),
       "앱 등록 ID가 맞지 않습니다."},
      {"/auth/callback?state=S&code=&client_id=app_reg_1", std::nullopt, "로그인 코드가 없습니다."},
      {"/auth/callback?st%61te=S&code=a%2Bb+c&client_id=app_reg_1", std::nullopt,
       "a+b c|app_reg_1"},
  };
  for (const Case& c : cases) {
    // "S" is the state the callback must carry in every case.
    const auto got = validate_login_callback(c.target, "S", c.expected_client);
    EXPECT_EQ(got ? got->code + "|" + got->client_id : got.error(), c.result) << c.target;
  }
}

TEST(ChatgptLoginCoding, IdTokenChecks) {
  // The issuer the token must name is this base, read from the environment at each call.
  ScopedEnv base("MURMEL_OPENAI_AUTH_BASE", "http://127.0.0.1:9");
  // Everything is measured from this fixed time, not the clock, so the expiry cases do not depend
  // on when the test runs.
  const std::int64_t t = 1'800'000'000;
  const Json good = {{"iss", "http://127.0.0.1:9"},
                     {"aud", "app_reg_1"},
                     {"sub", "user-1"},
                     {"exp", t - 59},
                     {"nonce", "N"},
                     {"email", "a@b.c"}};
  // Builds a token from the good claims with one claim replaced, or removed when the value is the
  // discarded marker.
  auto with = [&](const std::string& key, const Json& value) {
    Json claims = good;
    if (value.is_discarded()) {
      claims.erase(key);
    } else {
      claims[key] = value;
    }
    return jwt(claims);
  };
  const Json gone(Json::value_t::discarded);
  struct Case {
    std::string name;
    std::string token;
    std::optional<std::string> nonce;
    std::string error;  // empty: accepted
  };
  // The same claims in the standard alphabet with '=' padding.
  std::string standard = base64url_encode(
      Json{{"iss", "http://127.0.0.1:9"}, {"aud", "app_reg_1"}, {"sub", "u?>"}, {"exp", t}}.dump());
  // Switches to the standard alphabet and pads to a multiple of four, so the check must accept
  // both base64 forms of the payload.
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (standard.size() % 4 != 0) standard += '=';
  const std::string standard_alphabet = "eyJ." + standard + ".s";
  const Case cases[] = {
      {"good", jwt(good), "N", ""},
      {"audience in an array", with("aud", Json::array({"x", "app_reg_1"})), "N", ""},
      {"no nonce expected", with("nonce", gone), std::nullopt, ""},
      {"standard alphabet with padding", standard_alphabet, std::nullopt, ""},
      {"one segment", "abc", "N", "ID 토큰 형식 오류"},
      {"payload not base64", "a.!!!.c", "N", "ID 토큰 형식 오류"},
      {"payload not JSON", "a." + base64url_encode("nope") + ".c", "N", "ID 토큰 형식 오류"},
      {"other audience", with("aud", "app_reg_2"), "N", "ID 토큰 계정 정보가 맞지 않습니다."},
      {"other issuer", with("iss", "https://elsewhere"), "N", "ID 토큰 계정 정보가 맞지 않습니다."},
      {"empty subject", with("sub", ""), "N", "ID 토큰 계정 정보가 맞지 않습니다."},
      {"expired 61 s ago", with("exp", t - 61), "N", "ID 토큰이 만료되었습니다."},
      {"no expiry", with("exp", gone), "N", "ID 토큰이 만료되었습니다."},
      {"other nonce", with("nonce", "M"), "N", "로그인 시도와 ID 토큰이 맞지 않습니다."},
  };
  for (const Case& c : cases) {
    // The audience, "app_reg_1", is a plain string in some cases and one member of an array in
    // another, and both are accepted.
    const auto got = check_id_token(c.token, "app_reg_1", c.nonce, t);
    EXPECT_EQ(got ? std::string() : got.error(), c.error) << c.name;
  }
}

TEST(ChatgptLoginCoding, TokenAnswers) {
  const std::int64_t t = 1'000;
  Json record = {{"client_id", "app_reg_1"}, {"refresh_token", "r0"}};
  // An expires_in of a million seconds is capped: expires_at becomes 1000 + 86400.
  ASSERT_TRUE(apply_token_answer(record, {{"access_token", "a1"}, {"expires_in", 1'000'000}}, t));
  EXPECT_EQ(record["expires_at"], t + 86'400);
  EXPECT_EQ(record["refresh_token"], "r0");  // kept when the answer has none
  // A negative, textual or null lifetime falls back to one hour: expires_at becomes 1000 + 3600.
  for (const Json& expires : {Json(-5), Json("60"), Json(nullptr)}) {
    ASSERT_TRUE(apply_token_answer(record, {{"access_token", "a2"}, {"expires_in", expires}}, t));
    EXPECT_EQ(record["expires_at"], t + 3'600) << expires;
  }
  // An answer with a scope must include chatgpt.tokens.use.direct; the earlier answers had no
  // scope at all and were accepted.
  ASSERT_TRUE(apply_token_answer(record,
                                 {{"access_token", "a3"},
                                  {"scope", "openid chatgpt.tokens.use.direct"},
                                  {"refresh_token", "r1"}},
                                 t));
  EXPECT_EQ(record["refresh_token"], "r1");
  EXPECT_EQ(
      apply_token_answer(record, {{"access_token", "a4"}, {"scope", "openid profile"}}, t).error(),
      "이 계정이 Murmel의 ChatGPT 구독 사용을 허용하지 않았습니다.");
  EXPECT_EQ(apply_token_answer(record, {{"access_token", ""}}, t).error(),
            "액세스 토큰이 없습니다.");
  // Both refusals above leave the access token from the last accepted answer in place.
  EXPECT_EQ(record["access_token"], "a3");  // refused answers change nothing
  // Members keep their places; new ones follow.
  std::vector<std::string> keys;
  // Json keeps insertion order, so rewriting a member leaves it where it was and new members are
  // appended.
  for (const auto& item : record.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"client_id", "refresh_token", "access_token", "expires_at"}));
}

// A sign-in against a mock of the authorization server, with a stand-in browser that writes the
// address it is given to a file. POSIX: an `xdg-open` on PATH, so the real opener runs too.
// Windows opens pages through the shell's URL associations, which no test can stand in for
// without changing them for the whole account: there the sign-in's opener is replaced.
class ChatgptSignIn : public ::testing::Test {
 protected:
  ChatgptSignIn() {
#ifdef _WIN32
    set_browser_opener_for_testing([this](std::string_view url) {
      write_text(bin_ / "opened.tmp", std::string(url));
      std::filesystem::rename(bin_ / "opened.tmp", bin_ / "opened");
      return true;
    });
#else
    write_text(bin_ / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"" +
                                      (bin_ / "opened.tmp").string() + "\" && mv \"" +
                                      (bin_ / "opened.tmp").string() + "\" \"" +
                                      (bin_ / "opened").string() + "\"\n");
    // Without the execute bit the shell stub could not run as xdg-open.
    std::filesystem::permissions(bin_ / "xdg-open", std::filesystem::perms::owner_all);
#endif
    // Every request to the mock is answered from the state of the last start() and from the fields
    // below.
    server_.respond_with(
        [this](const RecordedRequest& request) { return token_endpoint(request); });
  }
#ifdef _WIN32
  ~ChatgptSignIn() override {
    // Restores the real browser so later tests in the process are not affected by this fixture's
    // opener.
    set_browser_opener_for_testing(nullptr);
  }
#endif

  // What the token endpoint answers: an ID token for the registration and nonce of the last
  // authorization address, for `subject_`.
  MockResponse token_endpoint(const RecordedRequest& request) {
    // Any other path gets 404, so a request sent to the wrong endpoint shows up as a failed
    // exchange.
    if (request.target != "/api/accounts/oauth/token") return MockResponse::json(404, "{}");
    const auto form = parameters(request.body);
    // The audience echoes the client_id the form posted and the issuer is the mock's own base, so
    // the ID token matches whatever registration the code used.
    Json claims = {{"iss", server_.base_url()},
                   {"aud", form.at("client_id")},
                   {"sub", subject_},
                   {"email", "user@example.com"},
                   {"exp", unix_now() + 600}};
    // Renewals send no nonce; the claim is added only while a sign-in address supplied one.
    if (!nonce_.empty()) claims["nonce"] = nonce_;
    Json answer = {{"access_token", "access-" + std::to_string(++issued_)},
                   {"expires_in", 3600},
                   {"scope", "openid chatgpt.tokens.use.direct"},
                   {"id_token", jwt(claims)}};
    // Only the code exchange gets a refresh token, so renewals exercise keeping the old one.
    if (form.at("grant_type") == "authorization_code") answer["refresh_token"] = "refresh-1";
    if (!with_id_token_) answer.erase("id_token");
    return MockResponse::json(200, answer.dump());
  }

  // Starts a sign-in and returns the authorization address the browser was given.
  std::string start() {
    // Removing the previous file makes the wait below see this sign-in's address, not the last
    // one.
    std::filesystem::remove(bin_ / "opened");
    auto answer = start_chatgpt_login(data_.path());
    EXPECT_TRUE(answer) << answer.error();
    if (answer) {
      EXPECT_EQ(answer->dump(), R"({"ok":true,"status":"waiting"})");
    }
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(bin_ / "opened"); }));
    const std::string url = read_text(bin_ / "opened");
    const auto question = url.find('?');
    query_ = parameters(std::string_view(url).substr(question + 1));
    // Kept so the mock's ID token carries the nonce this sign-in expects.
    nonce_ = query_["nonce"];
    port_ = static_cast<std::uint16_t>(std::stoi(query_["redirect_uri"].substr(17)));
    return url;
  }

  std::string login_status() {
    return chatgpt_summary(data_.path())["login"]["status"];
  }
  std::string login_message() {
    return chatgpt_summary(data_.path())["login"]["message"];
  }
  bool ended() {
    // A sign-in leaves "waiting" only when it finishes, is cancelled or times out.
    return eventually([&] { return login_status() != "waiting"; });
  }

  TempDir data_;
  TempDir home_;
  TempDir bin_dir_;
  std::filesystem::path bin_ = bin_dir_.path();
  MockHttpServer server_;
  // HOME and the config folder point at a temporary folder so no real account files are read or
  // written, and both base addresses point at the mock, so the resource parameter is its address
  // plus "/v1".
  ScopedEnv env_{{{"HOME", path_text(home_.path())},
                  {"XDG_CONFIG_HOME", path_text(home_.path() / ".config")},
#ifndef _WIN32
                  {"PATH", bin_.string() + ":/usr/bin:/bin"},
#endif
                  {"MURMEL_OPENAI_AUTH_BASE", server_.base_url()},
                  {"MURMEL_OPENAI_API_BASE", server_.base_url()},
                  {"MURMEL_OPENAI_CLIENT_ID", "pre_registration_id"},
                  {"MURMEL_OPENAI_REG_PREFIX", "app_reg"}}};
  std::map<std::string, std::string> query_;
  std::string nonce_;
  std::string subject_ = "user-1";
  bool with_id_token_ = true;
  std::uint16_t port_ = 0;
  int issued_ = 0;
};

TEST_F(ChatgptSignIn, FirstAndLaterSignIn) {
  const std::string url = start();
  EXPECT_TRUE(url.starts_with(server_.base_url() +
                              "/api/accounts/authorize?client_id=pre_registration_id&"))
      << url;
  std::vector<std::string> names;
  // Names are taken in order and undecoded: the test pins both the set and the order of the
  // parameters.
  for (std::string_view rest = std::string_view(url).substr(url.find('?') + 1); !rest.empty();) {
    const auto amp = rest.find('&');
    names.emplace_back(rest.substr(0, rest.find('=')));
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"client_id", "ext_agent_host_id", "response_type",
                                             "redirect_uri", "scope", "resource", "state", "nonce",
                                             "code_challenge_method", "code_challenge",
                                             "agent_name_hint"}));
  EXPECT_EQ(query_["agent_name_hint"], "Murmel");
  EXPECT_EQ(query_["resource"], server_.base_url() + "/v1");
  EXPECT_EQ(query_["ext_agent_host_id"], *read_host_id(data_.path()));
  EXPECT_EQ(query_["redirect_uri"], "http://127.0.0.1:" + std::to_string(port_) + "/auth/callback");
  EXPECT_EQ(login_status(), "waiting");
  EXPECT_EQ(login_message(), "브라우저에서 로그인하세요.");

  // A browser's other requests get 404 and the sign-in keeps waiting.
  EXPECT_EQ(send_to_listener(port_, "/favicon.ico"),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(login_status(), "waiting");

  // The state is re-encoded because it may hold characters that the listener decodes; the
  // registration here is one the sign-in has not seen before.
  const std::string answer = send_to_listener(
      port_, "/auth/callback?code=the-code&state=" + percent_encode(query_["state"]) +
                 "&client_id=app_reg_7");
  EXPECT_EQ(answer, text_answer("Murmel: 로그인 확인 중입니다. 앱으로 돌아가세요."));
  ASSERT_TRUE(ended());
  EXPECT_EQ(login_status(), "ok") << login_message();
  EXPECT_EQ(login_message(), "user@example.com 로그인됨");

  // The code exchange: PKCE verifier that matches the challenge, registration, redirect.
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // The form order is fixed: grant type, registration, code, then the rest.
  EXPECT_TRUE(requests[0].body.starts_with(
      "grant_type=authorization_code&client_id=app_reg_7&code=the-code&"))
      << requests[0].body;
  const auto form = parameters(requests[0].body);
  // S256: the challenge in the address must be the base64url SHA-256 of the verifier that was
  // posted.
  const platform::Sha256Digest digest = platform::Sha256Hasher().digest(form.at("code_verifier"));
  EXPECT_EQ(base64url_encode(
                std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())),
            query_["code_challenge"]);
  EXPECT_EQ(query_["code_challenge_method"], "S256");
  EXPECT_EQ(form.at("redirect_uri"), query_["redirect_uri"]);
  EXPECT_EQ(form.at("resource"), server_.base_url() + "/v1");

  const auto record = load_chatgpt_record(data_.path());
  ASSERT_TRUE(record);
  std::vector<std::string> keys;
  for (const auto& item : record->items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"client_id", "subject", "email", "host_id", "access_token",
                                      "expires_at", "refresh_token", "id_token"}));
  EXPECT_EQ((*record)["client_id"], "app_reg_7");
  EXPECT_EQ((*record)["subject"], "user-1");
  EXPECT_EQ(chatgpt_summary(data_.path())["connected"], true);
  EXPECT_EQ(*chatgpt_access_token(data_.path()), "access-1");
  // The stored file is sealed, so the token text never appears in it as written.
  EXPECT_EQ(read_text(data_.path() / "ai" / "chatgpt.dpapi").find("access-1"), std::string::npos);

  // A later sign-in names the registration and the last ID token, and takes a callback without
  // a registration.
  const std::string again = start();
  // The later sign-in reads the registration and last ID token from the stored record.
  EXPECT_EQ(query_["client_id"], "app_reg_7");
  EXPECT_EQ(query_["id_token_hint"], (*record)["id_token"]);
  // The name hint is sent only on a first sign-in, before any registration exists.
  EXPECT_EQ(query_.count("agent_name_hint"), 0u);
  // No client_id here: the registration expected from the record stands in for it.
  send_to_listener(port_, "/auth/callback?state=" + percent_encode(query_["state"]) + "&code=c2");
  ASSERT_TRUE(ended());
  EXPECT_EQ(login_status(), "ok") << login_message();
}

TEST_F(ChatgptSignIn, AuthorizationAddressValues) {
  const std::string url = start();
  // The first sign-in: values the authorization server checks one by one.
  const std::pair<const char*, std::string> fixed[] = {
      {"client_id", "pre_registration_id"},
      {"ext_agent_host_id", *read_host_id(data_.path())},
      {"response_type", "code"},
      {"redirect_uri", "http://127.0.0.1:" + std::to_string(port_) + "/auth/callback"},
      {"scope", "openid profile email offline_access resource.invoke chatgpt.tokens.use.direct"},
      {"resource", server_.base_url() + "/v1"},
      {"code_challenge_method", "S256"},
      {"agent_name_hint", "Murmel"},
  };
  for (const auto& [name, value] : fixed) EXPECT_EQ(query_[name], value) << name;
  // Eleven in all: the eight fixed values plus state, nonce and code_challenge.
  EXPECT_EQ(query_.size(), 11u);
  // Spaces as %20, never '+', which a server may not read as a space.
  EXPECT_NE(url.find("&scope=openid%20profile%20email%20offline_access%20resource.invoke%20"
                     "chatgpt.tokens.use.direct&"),
            std::string::npos)
      << url;
  for (const char* random : {"state", "nonce", "code_challenge"}) {
    // 43 characters: unpadded base64url of 32 bytes, the size of a SHA-256 digest for the
    // challenge.
    EXPECT_EQ(query_[random].size(), 43u) << random;
  }
  EXPECT_NE(query_["state"], query_["nonce"]);
  // Ends the listener so this test leaves no sign-in waiting for the next one.
  cancel_chatgpt_login();
  ASSERT_TRUE(ended());
}

TEST_F(ChatgptSignIn, CodeExchangeWithoutIdTokenFails) {
  with_id_token_ = false;
  start();
  send_to_listener(port_, "/auth/callback?state=" + percent_encode(query_["state"]) +
                              "&code=c&client_id=app_reg_7");
  ASSERT_TRUE(ended());
  EXPECT_EQ(login_status(), "error");
  EXPECT_EQ(login_message(), "ID 토큰이 없습니다.");
  // The exchange happened once and failed on the missing ID token, and nothing was stored.
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_FALSE(load_chatgpt_record(data_.path()));
}

TEST_F(ChatgptSignIn, RefusedCallbacksCancelAndTimeOut) {
  start();
  const std::string answer =
      send_to_listener(port_, "/auth/callback?state=" + percent_encode(query_["state"]) +
                                  "&code=c&client_id=someone_else");
  // The browser still gets an answer, one telling the user to retry in the app.
  EXPECT_EQ(answer, text_answer("Murmel: 이 로그인 응답은 거절했습니다. 앱에서 다시 시도하세요."));
  ASSERT_TRUE(ended());
  EXPECT_EQ(login_status(), "error");
  EXPECT_EQ(login_message(), "앱 등록 ID가 맞지 않습니다.");
  // A refused callback never reaches the token endpoint, so its code is not spent.
  EXPECT_TRUE(server_.requests().empty());  // no code exchange for a refused callback
  EXPECT_FALSE(load_chatgpt_record(data_.path()));

  // A newer sign-in cancels the older one, whose end does not touch the newer one's state.
  start();
  const std::uint16_t older = port_;
  start();
  // The older listener closes once the newer sign-in replaces it.
  EXPECT_TRUE(eventually([&] { return !platform::connect_loopback(older); }));
  // The older sign-in's end does not overwrite the newer one's status.
  EXPECT_EQ(login_status(), "waiting");
  cancel_chatgpt_login();
  ASSERT_TRUE(ended());
  EXPECT_EQ(login_message(), "로그인을 취소했습니다.");

  // Five minutes without a callback.
  start();
  // A fake clock 301 s ahead passes the five-minute limit without a real wait.
  set_clock_for_testing(now() + std::chrono::seconds(301));
  ASSERT_TRUE(ended());
  // The real clock is restored before anything else reads the time.
  set_clock_for_testing(std::nullopt);
  EXPECT_EQ(login_message(), "로그인 대기 시간(5분)이 지났습니다.");
}

TEST_F(ChatgptSignIn, NoBrowserLeavesTheListenerWaiting) {
#ifdef _WIN32
  set_browser_opener_for_testing([](std::string_view) { return false; });
#else
  // PATH is narrowed to the stub folder without its xdg-open, so no opener can be found.
  std::filesystem::remove(bin_ / "xdg-open");
  ScopedEnv path("PATH", bin_.string());
#endif
  const auto answer = start_chatgpt_login(data_.path());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "시스템 브라우저를 열지 못했습니다.");
  // The error reports only the browser; the listener was already started and keeps waiting for a
  // callback pasted in by hand.
  EXPECT_EQ(login_status(), "waiting");
  cancel_chatgpt_login();
  ASSERT_TRUE(ended());
}

TEST_F(ChatgptSignIn, AccessTokenIsRenewedBeforeItExpires) {
  const Json record = {
      {"client_id", "app_reg_7"},     {"subject", "user-1"},        {"email", nullptr},
      {"host_id", "urn:uuid:x"},      {"access_token", "stored"},   {"expires_at", unix_now() + 91},
      {"refresh_token", "refresh-0"}, {"id_token", "kept-id-token"}};
  ASSERT_TRUE(store_chatgpt_record(data_.path(), record));
  EXPECT_EQ(*chatgpt_access_token(data_.path()), "stored");
  // No request at all: a token far enough from expiry is never renewed.
  EXPECT_TRUE(server_.requests().empty());

  Json near = record;
  // Exactly 90 s left is not more than the margin, so this call renews.
  near["expires_at"] = unix_now() + 90;
  ASSERT_TRUE(store_chatgpt_record(data_.path(), near));
  EXPECT_EQ(*chatgpt_access_token(data_.path()), "access-1");
  ASSERT_EQ(server_.requests().size(), 1u);
  // The renewal form: grant type, registration, refresh token and resource, in that order.
  EXPECT_EQ(server_.requests()[0].body,
            "grant_type=refresh_token&client_id=app_reg_7&refresh_token=refresh-0&"
            "resource=" +
                percent_encode(server_.base_url() + "/v1"));
  const auto renewed = load_chatgpt_record(data_.path());
  // The mock gives no refresh token to renewals, so the stored one is kept.
  EXPECT_EQ((*renewed)["refresh_token"], "refresh-0");  // the answer had none
  EXPECT_NE((*renewed)["id_token"], "kept-id-token");   // it had one

  // Another account in the renewed ID token: refused, and the record stays as it was.
  ASSERT_TRUE(store_chatgpt_record(data_.path(), near));
  // The mock now puts another subject in its ID token, which the renewal must refuse.
  subject_ = "user-2";
  EXPECT_EQ(chatgpt_access_token(data_.path()).error(),
            "갱신된 계정이 기존 계정과 다릅니다. 다시 로그인하세요.");
  // A refused renewal leaves the record exactly as stored.
  EXPECT_EQ(*load_chatgpt_record(data_.path()), near);

  // The endpoint's refusal names its status and detail.
  server_.respond(
      MockResponse::json(400, R"({"error":"invalid_grant","error_description":"expired"})"));
  // The message carries the HTTP status and the endpoint's error_description.
  EXPECT_EQ(chatgpt_access_token(data_.path()).error(), "ChatGPT 인증 서버 오류 HTTP 400 expired");
  // A refusal that quotes the refresh token does not show it.
  server_.respond(MockResponse::json(
      400, R"({"error":"invalid_grant","error_description":"refresh-0 was revoked"})"));
  EXPECT_EQ(chatgpt_access_token(data_.path()).error(),
            "ChatGPT 인증 서버 오류 HTTP 400 [가림] was revoked");
  server_.respond(MockResponse::json(500, "not json"));
  // A non-JSON body leaves the detail empty after the status.
  EXPECT_EQ(chatgpt_access_token(data_.path()).error(), "ChatGPT 인증 서버 오류 HTTP 500 ");

  Json no_refresh = near;
  no_refresh.erase("refresh_token");
  ASSERT_TRUE(store_chatgpt_record(data_.path(), no_refresh));
  // With no refresh token and the access token within the margin, the user must sign in again.
  EXPECT_EQ(chatgpt_access_token(data_.path()).error(),
            "ChatGPT 로그인이 만료되었습니다. 다시 로그인하세요.");
}

}  // namespace
}  // namespace murmel
