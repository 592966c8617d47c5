#include "ai/providers.h"

#include <gtest/gtest.h>

#include "ai/chatgpt_login.h"
#include "ai/settings.h"
#include "common/time.h"
#include "platform/names.h"
#include "tests/mock_http.h"
#include "tests/testing.h"

namespace murmel {
namespace {

using testing::MockHttpServer;
using testing::MockResponse;
using testing::RecordedRequest;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

const std::atomic<bool> kNeverCancel{false};

ChatRequest sample_request(bool json = false) {
  ChatRequest request;
  request.system = "SYS";
  request.messages = {{"user", "질문"}, {"assistant", "답"}, {"user", "다음"}};
  request.max_tokens = 1500;
  request.json = json;
  return request;
}

// The headers a test cares about, in the order they were sent (the client adds Host and
// User-Agent of its own, and WinHTTP a Connection header too).
std::vector<std::pair<std::string, std::string>> own_headers(const RecordedRequest& request) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& header : request.headers) {
    if (header.first != "Host" && header.first != "User-Agent" &&
        header.first != "Content-Length" && header.first != "Connection") {
      headers.push_back(header);
    }
  }
  return headers;
}

struct ChatRun {
  Result<ChatResult> result;
  std::string deltas;
};

class Providers : public ::testing::Test {
 protected:
  MockHttpServer server_;
  TempDir data_;
  TempDir config_;
  ScopedEnv env_{"XDG_CONFIG_HOME", config_.path().string()};

  ChatRun chat(const ProviderConfig& provider, const ChatRequest& request = sample_request(),
               const std::atomic<bool>& cancel = kNeverCancel) {
    ChatRun run{error("not run"), ""};
    run.result = run_chat(
        data_.path(), provider, request, [&](std::string_view d) { run.deltas += d; }, cancel);
    return run;
  }
  RecordedRequest only_request() {
    auto requests = server_.requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? RecordedRequest{} : requests[0];
  }
};

TEST_F(Providers, OpenaiChatCompletions) {
  server_.respond(MockResponse::events({
      R"({"choices":[{"delta":{"role":"assistant","content":""}}]})",
      R"({"choices":[{"delta":{"content":"안녕"}}]})",
      R"({"choices":[{"delta":{"content":"하세요"},"finish_reason":null}]})",
      R"({"choices":[{"delta":{},"finish_reason":"stop"}]})",
      R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":3}})",
      "[DONE]",
  }));
  auto run =
      chat({ProviderKind::kOpenai, " gpt-5-mini ", server_.base_url() + "/v1/", "sk-test-key"},
           sample_request(true));
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(run.result->text, "안녕하세요");
  EXPECT_EQ(run.deltas, "안녕하세요");
  EXPECT_EQ(run.result->input_tokens, 12u);
  EXPECT_EQ(run.result->output_tokens, 3u);

  const auto request = only_request();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/chat/completions");
  EXPECT_EQ(own_headers(request), (std::vector<std::pair<std::string, std::string>>{
                                      {"Content-Type", "application/json"},
                                      {"Accept", "text/event-stream"},
                                      {"Authorization", "Bearer sk-test-key"}}));
  EXPECT_EQ(
      request.body,
      R"({"model":"gpt-5-mini","messages":[{"role":"system","content":"SYS"},)"
      R"({"role":"user","content":"질문"},{"role":"assistant","content":"답"},)"
      R"({"role":"user","content":"다음"}],"stream":true,"stream_options":{"include_usage":true},)"
      R"("max_completion_tokens":1500,"response_format":{"type":"json_object"}})");
}

TEST_F(Providers, OpenrouterAndOllamaSpeakTheSameFormat) {
  server_.respond(MockResponse::events({R"({"choices":[{"delta":{"content":"OK"}}]})", "[DONE]"}));
  auto run = chat({ProviderKind::kOpenrouter, "openrouter/auto", server_.base_url() + "/api/v1",
                   "sk-or-123456"});
  ASSERT_TRUE(run.result) << run.result.error();
  auto request = only_request();
  EXPECT_EQ(request.target, "/api/v1/chat/completions");
  EXPECT_EQ(own_headers(request), (std::vector<std::pair<std::string, std::string>>{
                                      {"Content-Type", "application/json"},
                                      {"Accept", "text/event-stream"},
                                      {"Authorization", "Bearer sk-or-123456"},
                                      {"HTTP-Referer", "https://murmel.app"},
                                      {"X-Title", "Murmel"}}));
  auto body = *parse_json(request.body);
  EXPECT_EQ(body["max_tokens"], 1500);
  EXPECT_FALSE(body.contains("max_completion_tokens"));
  EXPECT_FALSE(body.contains("response_format"));

  MockHttpServer ollama;
  ollama.respond(MockResponse::events({R"({"choices":[{"delta":{"content":"로컬"}}]})",
                                       R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"}));
  run = chat({ProviderKind::kOllama, "llama3", ollama.base_url(), ""});
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(run.result->text, "로컬");
  request = ollama.requests().at(0);
  EXPECT_EQ(request.target, "/v1/chat/completions");
  EXPECT_EQ(request.header("Authorization"), std::nullopt);  // no key, no bearer
  EXPECT_EQ((*parse_json(request.body))["max_tokens"], 1500);
}

TEST_F(Providers, AnthropicMessages) {
  MockResponse stream;
  stream.headers.emplace_back("Content-Type", "text/event-stream");
  stream.chunks = {
      "event: message_start\r\ndata: "
      "{\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":20}}}\r\n\r\n",
      "event: content_block_delta\r\ndata: "
      "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"He",
      "llo\"}}\r\n\r\nevent: ping\r\ndata: {\"type\":\"ping\"}\r\n\r\n",
      "event: message_delta\r\ndata: "
      "{\"type\":\"message_delta\",\"usage\":{\"output_tokens\":5}}\r\n\r\n",
      "event: message_stop\r\ndata: {\"type\":\"message_stop\"}\r\n\r\n"};
  stream.pause = std::chrono::milliseconds(5);
  server_.respond(stream);
  // With and without a trailing /v1 the request goes to /v1/messages once.
  for (const std::string& endpoint : {server_.base_url() + "/v1", server_.base_url()}) {
    auto run = chat({ProviderKind::kAnthropic, "claude-haiku-5-5", endpoint, "sk-ant-abcdef"});
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(run.result->text, "Hello");
    EXPECT_EQ(run.result->input_tokens, 20u);
    EXPECT_EQ(run.result->output_tokens, 5u);
  }
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.target, "/v1/messages");
    EXPECT_EQ(own_headers(request), (std::vector<std::pair<std::string, std::string>>{
                                        {"Content-Type", "application/json"},
                                        {"Accept", "text/event-stream"},
                                        {"x-api-key", "sk-ant-abcdef"},
                                        {"anthropic-version", "2023-06-01"}}));
    EXPECT_EQ(request.body,
              R"({"model":"claude-haiku-5-5","max_tokens":1500,"system":"SYS","messages":[)"
              R"({"role":"user","content":"질문"},{"role":"assistant","content":"답"},)"
              R"({"role":"user","content":"다음"}],"stream":true})");
  }
}

TEST_F(Providers, GeminiStreamGenerateContent) {
  server_.respond(MockResponse::events({
      R"({"candidates":[{"content":{"parts":[{"text":"생각","thought":true},{"text":"답1"}]}}]})",
      R"({"candidates":[{"content":{"parts":[{"text":"답2"}]},"finishReason":"STOP"}],)"
      R"("usageMetadata":{"promptTokenCount":7,"candidatesTokenCount":2}})",
  }));
  for (const char* model : {"models/gemini-2.5-flash", "gemini-2.5-flash"}) {
    auto run = chat({ProviderKind::kGemini, model, server_.base_url() + "/v1beta", "AIza-key-1"},
                    sample_request(true));
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(run.result->text, "답1답2");
    EXPECT_EQ(run.deltas, "답1답2");
    EXPECT_EQ(run.result->input_tokens, 7u);
    EXPECT_EQ(run.result->output_tokens, 2u);
  }
  for (const auto& request : server_.requests()) {
    EXPECT_EQ(request.target, "/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse");
    EXPECT_EQ(request.header("x-goog-api-key"), "AIza-key-1");
    EXPECT_EQ(
        request.body,
        R"({"systemInstruction":{"parts":[{"text":"SYS"}]},"contents":[)"
        R"({"role":"user","parts":[{"text":"질문"}]},{"role":"model","parts":[{"text":"답"}]},)"
        R"({"role":"user","parts":[{"text":"다음"}]}],)"
        R"("generationConfig":{"maxOutputTokens":1500,"responseMimeType":"application/json"}})");
  }
}

TEST_F(Providers, ChatgptResponsesApi) {
  ScopedEnv base("MURMEL_OPENAI_API_BASE", server_.base_url() + "/");
  const ProviderConfig chatgpt{ProviderKind::kChatgpt, "gpt-5", "https://ignored.example", ""};
  auto run = chat(chatgpt);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error(), "ChatGPT 계정 로그인이 필요합니다.");
  EXPECT_TRUE(server_.requests().empty());

  const auto now_seconds = static_cast<std::int64_t>(unix_seconds(now()));
  ASSERT_TRUE(store_chatgpt_record(
      data_.path(), Json{{"access_token", "at-token-xyz"}, {"expires_at", now_seconds + 3600}}));
  server_.respond(MockResponse::events({
      R"({"type":"response.created"})",
      R"({"type":"response.output_text.delta","delta":"구독"})",
      R"({"type":"response.output_text.delta","delta":" 답"})",
      R"({"type":"response.completed","response":{"usage":{"input_tokens":30,"output_tokens":4}}})",
  }));
  run = chat(chatgpt, sample_request(true));
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(run.result->text, "구독 답");
  EXPECT_EQ(run.result->input_tokens, 30u);
  EXPECT_EQ(run.result->output_tokens, 4u);
  const auto request = only_request();
  EXPECT_EQ(request.target, "/v1/responses");
  EXPECT_EQ(request.header("Authorization"), "Bearer at-token-xyz");
  // No token limit, and json is ignored.
  EXPECT_EQ(request.body,
            R"({"model":"gpt-5","instructions":"SYS","input":[{"role":"user","content":"질문"},)"
            R"({"role":"assistant","content":"답"},{"role":"user","content":"다음"}],)"
            R"("store":false,"stream":true})");
}

TEST_F(Providers, ErrorEventMidStreamDiscardsTextAndStopsReading) {
  MockResponse stream = MockResponse::events({
      R"({"choices":[{"delta":{"content":"partial"}}]})",
      R"({"error":{"message":"upstream overloaded","code":529}})",
      R"({"choices":[{"delta":{"content":"never"}}]})",
  });
  stream.hold_open = true;  // only stopping after the error ends the call
  server_.respond(stream);
  auto run = chat({ProviderKind::kOpenrouter, "m", server_.base_url(), "sk-or-123456"});
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error(), "OpenRouter: upstream overloaded");
  EXPECT_EQ(run.deltas, "partial");

  server_.respond(MockResponse::events(
      {R"({"type":"response.output_text.delta","delta":"x"})", R"({"type":"response.failed"})"}));
  ScopedEnv base("MURMEL_OPENAI_API_BASE", server_.base_url());
  ASSERT_TRUE(store_chatgpt_record(
      data_.path(), Json{{"access_token", "at"},
                         {"expires_at", static_cast<std::int64_t>(unix_seconds(now())) + 999}}));
  run = chat({ProviderKind::kChatgpt, "gpt-5", "", ""});
  EXPECT_EQ(run.result.error(), "ChatGPT 구독 (계정 로그인): 응답이 중간에 끝났습니다.");
}

TEST_F(Providers, EmptyStreams) {
  server_.respond(MockResponse::events({R"({"choices":[]})"}));
  auto run = chat({ProviderKind::kOpenai, "m", server_.base_url(), "sk-key-123"});
  EXPECT_EQ(run.result.error(), "OpenAI API 키: 빈 응답을 받았습니다.");

  // A finish marker without text is an empty answer, not a failure.
  server_.respond(MockResponse::events({R"({"choices":[{"delta":{},"finish_reason":"length"}]})"}));
  run = chat({ProviderKind::kOpenai, "m", server_.base_url(), "sk-key-123"});
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(run.result->text, "");

  // A last line without its line feed still counts.
  MockResponse unterminated;
  unterminated.chunks = {"{\"choices\":[{\"delta\":{\"content\":\"끝\"}}]}"};
  server_.respond(unterminated);
  run = chat({ProviderKind::kOllama, "m", server_.base_url(), ""});
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(run.result->text, "끝");
}

TEST_F(Providers, HttpErrorsAreMasked) {
  const std::string key = "sk-proj-SECRET123";
  server_.respond(MockResponse::json(
      401, R"({"error":{"message":"Incorrect API key provided: sk-proj-SECRET123."}})"));
  auto run = chat({ProviderKind::kOpenai, "gpt-5-mini", server_.base_url(), key});
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error(),
            "OpenAI API 키 오류 HTTP 401: Incorrect API key provided: [가림]. — 키 또는 로그인을 "
            "확인하세요.");

  auto models = list_models({ProviderKind::kOpenai, "", server_.base_url(), key}, kNeverCancel);
  ASSERT_FALSE(models);
  EXPECT_EQ(models.error().find(key), std::string::npos);
  EXPECT_NE(models.error().find("[가림]"), std::string::npos);
}

TEST_F(Providers, CancelEndsAStreamingCall) {
  MockResponse stream = MockResponse::events({R"({"choices":[{"delta":{"content":"a"}}]})"});
  stream.hold_open = true;
  server_.respond(stream);
  std::atomic<bool> cancel{false};
  ChatRun run{error("not run"), ""};
  run.result = run_chat(
      data_.path(), {ProviderKind::kOpenai, "m", server_.base_url(), "sk-key-123"},
      sample_request(), [&](std::string_view) { cancel = true; }, cancel);
  EXPECT_EQ(run.result.error(), "취소했습니다.");
}

TEST_F(Providers, BuildRefusals) {
  EXPECT_EQ(
      build_chat_http_request({ProviderKind::kOpenai, "  ", "", "k"}, sample_request()).error(),
      "모델을 고르세요.");
  EXPECT_EQ(build_chat_http_request({ProviderKind::kClaudeCli, "sonnet", "", ""}, sample_request())
                .error(),
            "CLI 공급자는 HTTP 요청을 만들지 않습니다.");
  // The catalogue's default addresses.
  EXPECT_EQ(
      build_chat_http_request({ProviderKind::kGemini, "g", "", "k"}, sample_request())->url,
      "https://generativelanguage.googleapis.com/v1beta/models/g:streamGenerateContent?alt=sse");
  EXPECT_EQ(
      build_chat_http_request({ProviderKind::kAnthropic, "c", "", "k"}, sample_request())->url,
      "https://api.anthropic.com/v1/messages");
  EXPECT_EQ(build_chat_http_request({ProviderKind::kChatgpt, "c", "", "k"}, sample_request())->url,
            "https://api.openai.com/v1/responses");
  const ChatRequest test = connection_test_request();
  EXPECT_EQ(test.system, "You are a connection test. Reply with the single word OK.");
  ASSERT_EQ(test.messages.size(), 1u);
  EXPECT_EQ(test.messages[0].content, "Connection test. Reply OK.");
  EXPECT_EQ(test.max_tokens, 16u);
}

TEST(StreamEvents, ErrorsAndTokens) {
  StreamState state;
  state.kind = ProviderKind::kAnthropic;
  apply_stream_event(state, "not json", nullptr);
  apply_stream_event(state, R"({"type":"message_start","message":{"usage":{"input_tokens":-4}}})",
                     nullptr);
  EXPECT_EQ(state.input_tokens, 0u);  // negative counts are ignored
  apply_stream_event(state, R"({"type":"message_delta","usage":{"output_tokens":2.5}})", nullptr);
  EXPECT_EQ(state.output_tokens, 0u);
  apply_stream_event(
      state, R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})", nullptr);
  EXPECT_EQ(state.error, "busy");
  apply_stream_event(state, R"({"error":")" + std::string(400, 'x') + R"("})", nullptr);
  EXPECT_EQ(state.error->size(), 300u);

  StreamState chatgpt;
  chatgpt.kind = ProviderKind::kChatgpt;
  apply_stream_event(chatgpt, R"({"type":"error","message":"rate"})", nullptr);
  EXPECT_EQ(chatgpt.error, "rate");
  apply_stream_event(
      chatgpt, R"({"type":"response.incomplete","response":{"error":{"message":"cut"}}})", nullptr);
  EXPECT_EQ(chatgpt.error, "cut");
  StreamState done;
  apply_stream_event(done, "[DONE]", nullptr);
  EXPECT_TRUE(done.done);
}

TEST(HttpErrorMessage, DetailsAndHints) {
  struct Case {
    ProviderKind kind;
    int status;
    const char* body;
    const char* message;
  };
  const Case cases[] = {
      {ProviderKind::kOpenrouter, 402, R"({"error":{"message":"no credit"}})",
       "OpenRouter 오류 HTTP 402: no credit — 크레딧이 부족합니다."},
      {ProviderKind::kGemini, 404, R"({"error":"gone"})",
       "Gemini API 키 오류 HTTP 404: gone — 모델 이름 또는 주소를 확인하세요."},
      {ProviderKind::kAnthropic, 429, R"({"message":"slow down"})",
       "Anthropic API 키 오류 HTTP 429: slow down — 요청 한도를 넘었습니다. 잠시 후 다시 "
       "시도하세요."},
      {ProviderKind::kOpenai, 403, "<html>",
       "OpenAI API 키 오류 HTTP 403 — 키 또는 로그인을 확인하세요."},
      {ProviderKind::kOllama, 500, R"({"error":{"message":1}})", "Ollama (이 PC) 오류 HTTP 500"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http_error_message(c.kind, static_cast<std::uint16_t>(c.status), c.body), c.message);
  }
  const std::string long_detail = R"({"error":")" + std::string(300, 'd') + R"("})";
  EXPECT_EQ(http_error_message(ProviderKind::kOllama, 500, long_detail),
            "Ollama (이 PC) 오류 HTTP 500: " + std::string(240, 'd'));
}

TEST(MaskSecret, OnlySecretsOfSixBytesOrMore) {
  EXPECT_EQ(mask_secret("key abcdef and abcdef", "abcdef"), "key [가림] and [가림]");
  EXPECT_EQ(mask_secret("key abcde", "abcde"), "key abcde");
  EXPECT_EQ(mask_secret("nothing", ""), "nothing");
}

TEST(MaskAndCut, NoPartOfAKeyOutlivesTheCut) {
  const std::string key = "sk-test-0123456789abcdef";  // 24 bytes
  const std::string tail = " is not valid";
  struct Case {
    const char* what;
    std::string text;
    std::size_t max_chars;
    std::string shown;
  };
  const Case cases[] = {
      {"whole key inside", "bad key " + key + tail, 300, "bad key [가림]" + tail},
      // Cut at 240 used to keep the first 11 bytes of this key.
      {"key crossing the cut, marker fits", std::string(229, 'a') + key + tail, 240,
       std::string(229, 'a') + "[가림]" + tail.substr(0, 7)},
      {"key crossing the cut, marker split", std::string(238, 'a') + key + tail, 240,
       std::string(238, 'a')},
      {"key ending exactly at the cut", std::string(236, 'a') + key + tail, 240,
       std::string(236, 'a') + "[가림]"},
      {"key the service had shortened", "키 " + key.substr(0, 12) + "... 거절", 300,
       "키 [가림]... 거절"},
      {"shortened key crossing the cut", std::string(230, 'a') + key.substr(0, 14) + "…", 240,
       std::string(230, 'a') + "[가림]"},
      {"the key's last part", "ending in ..." + key.substr(14), 300, "ending in ...[가림]"},
      {"six bytes are", "prefix sk-tes!", 300, "prefix [가림]!"},
      {"five bytes are not", "prefix sk-te!", 300, "prefix sk-te!"},
      {"two keys", key + "/" + key, 300, "[가림]/[가림]"},
      {"characters, not bytes", "가나다라마", 3, "가나다"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mask_and_cut(c.text, {key}, c.max_chars), c.shown) << c.what;
  }
  // Every secret given is masked; one shorter than 6 bytes is left alone (and only cut).
  EXPECT_EQ(mask_and_cut("a=" + key + " b=refresh-token-1 c=abcde",
                         {key, "refresh-token-1", "abcde"}, 300),
            "a=[가림] b=[가림] c=abcde");
  EXPECT_EQ(mask_and_cut(std::string(50, 'x'), {""}, 10), std::string(10, 'x'));
}

// Whether `text` shows 6 or more bytes of `key` in a row.
bool shows_part_of(const std::string& text, const std::string& key) {
  for (std::size_t i = 0; i + 6 <= key.size(); ++i) {
    if (text.find(key.substr(i, 6)) != std::string::npos) return true;
  }
  return false;
}

TEST_F(Providers, KeysCrossingTheCutAreNotShownInPart) {
  const std::string key = "sk-test-0123456789abcdef";
  ScopedEnv base("MURMEL_OPENAI_API_BASE", server_.base_url());
  ASSERT_TRUE(store_chatgpt_record(
      data_.path(), Json{{"access_token", key},
                         {"expires_at", static_cast<std::int64_t>(unix_seconds(now())) + 999}}));
  // The key begins a few characters before the cut of each kind of error text.
  const std::string before_detail_cut(229, 'a');
  const std::string before_event_cut(289, 'a');
  struct Case {
    const char* what;
    ProviderKind kind;
    MockResponse answer;
    std::string shown;
  };
  const Case cases[] = {
      {"HTTP error detail", ProviderKind::kOpenai,
       MockResponse::json(401,
                          Json{{"error", {{"message", before_detail_cut + key + " !"}}}}.dump()),
       "OpenAI API 키 오류 HTTP 401: " + before_detail_cut +
           "[가림] ! — 키 또는 로그인을 확인하세요."},
      {"error event", ProviderKind::kOpenrouter,
       MockResponse::events({Json{{"error", before_event_cut + key + " tail"}}.dump()}),
       "OpenRouter: " + before_event_cut + "[가림] tail"},
      {"failed response", ProviderKind::kChatgpt,
       MockResponse::events({Json{{"type", "response.failed"},
                                  {"response", {{"error", {{"message", before_event_cut + key}}}}}}
                                 .dump()}),
       "ChatGPT 구독 (계정 로그인): " + before_event_cut + "[가림]"},
  };
  for (const auto& c : cases) {
    server_.respond(c.answer);
    auto run = chat({c.kind, "m", server_.base_url(), c.kind == ProviderKind::kChatgpt ? "" : key});
    ASSERT_FALSE(run.result) << c.what;
    EXPECT_EQ(run.result.error(), c.shown) << c.what;
    EXPECT_FALSE(shows_part_of(run.result.error(), key)) << c.what;
  }
  server_.respond(
      MockResponse::json(403, Json{{"error", {{"message", before_detail_cut + key}}}}.dump()));
  auto models = list_models({ProviderKind::kGemini, "", server_.base_url(), key}, kNeverCancel);
  ASSERT_FALSE(models);
  EXPECT_FALSE(shows_part_of(models.error(), key)) << models.error();
}

// The exact request of each HTTP kind: what a real service would refuse when any part is wrong.
TEST_F(Providers, EachKindsExactRequest) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  ScopedEnv base("MURMEL_OPENAI_API_BASE", server_.base_url());
  ASSERT_TRUE(store_chatgpt_record(
      data_.path(), Json{{"access_token", "at-token-xyz"},
                         {"expires_at", static_cast<std::int64_t>(unix_seconds(now())) + 999}}));
  const Json openai_messages = Json::array({{{"role", "system"}, {"content", "SYS"}},
                                            {{"role", "user"}, {"content", "질문"}},
                                            {{"role", "assistant"}, {"content", "답"}},
                                            {{"role", "user"}, {"content", "다음"}}});
  const Json plain_messages = Json::array({{{"role", "user"}, {"content", "질문"}},
                                           {{"role", "assistant"}, {"content", "답"}},
                                           {{"role", "user"}, {"content", "다음"}}});
  const Json gemini_contents =
      Json::array({{{"role", "user"}, {"parts", Json::array({{{"text", "질문"}}})}},
                   {{"role", "model"}, {"parts", Json::array({{{"text", "답"}}})}},
                   {{"role", "user"}, {"parts", Json::array({{{"text", "다음"}}})}}});
  // The body of the chat completions kinds, which differ in the name of the token limit only.
  auto completions = [&](const char* model, const char* limit, bool json) {
    Json body = {{"model", model},
                 {"messages", openai_messages},
                 {"stream", true},
                 {"stream_options", {{"include_usage", true}}},
                 {limit, 1500}};
    if (json) body["response_format"] = {{"type", "json_object"}};
    return body;
  };
  auto gemini = [&](bool json) {
    Json config = {{"maxOutputTokens", 1500}};
    if (json) config["responseMimeType"] = "application/json";
    return Json{{"systemInstruction", {{"parts", Json::array({{{"text", "SYS"}}})}}},
                {"contents", gemini_contents},
                {"generationConfig", config}};
  };
  const Headers json_stream = {{"Content-Type", "application/json"},
                               {"Accept", "text/event-stream"}};
  auto with = [&](Headers extra) {
    Headers headers = json_stream;
    headers.insert(headers.end(), extra.begin(), extra.end());
    return headers;
  };
  const std::string url = server_.base_url();
  const std::string gemini_target = "/v1beta/models/gemini-x:streamGenerateContent?alt=sse";
  struct Case {
    ProviderConfig provider;
    bool json;
    std::string target;
    Headers headers;
    Json body;
  };
  const Case cases[] = {
      {{ProviderKind::kOpenai, "gpt-5", url + "/v1", "sk-openai-1"},
       false,
       "/v1/chat/completions",
       with({{"Authorization", "Bearer sk-openai-1"}}),
       completions("gpt-5", "max_completion_tokens", false)},
      {{ProviderKind::kOpenai, "gpt-5", url + "/v1", "sk-openai-1"},
       true,
       "/v1/chat/completions",
       with({{"Authorization", "Bearer sk-openai-1"}}),
       completions("gpt-5", "max_completion_tokens", true)},
      {{ProviderKind::kOpenrouter, "a/b", url + "/api/v1", "sk-or-1"},
       true,
       "/api/v1/chat/completions",
       with({{"Authorization", "Bearer sk-or-1"},
             {"HTTP-Referer", "https://murmel.app"},
             {"X-Title", "Murmel"}}),
       completions("a/b", "max_tokens", true)},
      {{ProviderKind::kOllama, "llama3", url, ""},
       false,
       "/v1/chat/completions",
       json_stream,
       completions("llama3", "max_tokens", false)},
      // A key stored for an Ollama behind a proxy goes as a bearer token.
      {{ProviderKind::kOllama, "llama3", url, "ollama-key-1"},
       true,
       "/v1/chat/completions",
       with({{"Authorization", "Bearer ollama-key-1"}}),
       completions("llama3", "max_tokens", true)},
      // Nothing asks Anthropic for JSON.
      {{ProviderKind::kAnthropic, "claude-x", url + "/v1/", "sk-ant-1"},
       true,
       "/v1/messages",
       with({{"x-api-key", "sk-ant-1"}, {"anthropic-version", "2023-06-01"}}),
       {{"model", "claude-x"},
        {"max_tokens", 1500},
        {"system", "SYS"},
        {"messages", plain_messages},
        {"stream", true}}},
      {{ProviderKind::kGemini, "models/gemini-x", url + "/v1beta", "AIza-1"},
       false,
       gemini_target,
       with({{"x-goog-api-key", "AIza-1"}}),
       gemini(false)},
      {{ProviderKind::kGemini, "gemini-x", url + "/v1beta", "AIza-1"},
       true,
       gemini_target,
       with({{"x-goog-api-key", "AIza-1"}}),
       gemini(true)},
      // The endpoint is ignored; no token limit; json is ignored.
      {{ProviderKind::kChatgpt, "gpt-5", "https://ignored.example", ""},
       true,
       "/v1/responses",
       with({{"Authorization", "Bearer at-token-xyz"}}),
       {{"model", "gpt-5"},
        {"instructions", "SYS"},
        {"input", plain_messages},
        {"store", false},
        {"stream", true}}},
  };
  server_.respond(MockResponse::events({"[DONE]"}));
  for (const auto& c : cases) {
    const std::size_t before = server_.requests().size();
    auto run = chat(c.provider, sample_request(c.json));
    ASSERT_TRUE(run.result) << c.target << ": " << run.result.error();
    ASSERT_EQ(server_.requests().size(), before + 1) << c.target;
    const auto request = server_.requests().back();
    const std::string what = std::string(provider_label(c.provider.kind)) +
                             (c.json ? " (json)" : "") + (c.provider.key.empty() ? "" : " (key)");
    EXPECT_EQ(request.method, "POST") << what;
    EXPECT_EQ(request.target, c.target) << what;
    EXPECT_EQ(own_headers(request), c.headers) << what;
    EXPECT_EQ(request.body, dump_compact(c.body)) << what;
  }
}

class ModelLists : public Providers {};

TEST_F(ModelLists, OpenrouterNeedsNoKey) {
  server_.respond(MockResponse::json(
      200, R"({"data":[{"id":"a/b","name":"A B","context_length":8192,)"
           R"("pricing":{"prompt":"0.0000025","completion":0.00001}},)"
           R"({"id":"free","name":"Free","pricing":{"prompt":"x","completion":"0"}},{"id":5}]})"));
  auto models = list_models({ProviderKind::kOpenrouter, "", server_.base_url() + "/api/v1", ""},
                            kNeverCancel);
  ASSERT_TRUE(models) << models.error();
  EXPECT_EQ(models->dump(),
            R"([{"id":"a/b","name":"A B","context":8192,"price_in":2.5,"price_out":10.0},)"
            R"({"id":"free","name":"Free","context":null,"price_in":null,"price_out":0.0}])");
  const auto request = only_request();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/api/v1/models");
  EXPECT_EQ(request.header("Authorization"), std::nullopt);
}

TEST_F(ModelLists, EachKindsAddressHeadersAndFilter) {
  struct Case {
    ProviderKind kind;
    std::string endpoint;
    const char* answer;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* models;
  };
  const std::string base = server_.base_url();
  const Case cases[] = {
      {ProviderKind::kOpenai,
       base + "/v1",
       R"({"data":[{"id":"gpt-5"},{"id":"o3"},{"id":"text-embedding-3"},{"id":"dall-e-3"},{"id":"whisper-1"}]})",
       "/v1/models",
       {{"Authorization", "Bearer sk-key-123"}},
       R"([{"id":"gpt-5","name":"gpt-5"},{"id":"o3","name":"o3"}])"},
      {ProviderKind::kAnthropic,
       base + "/v1",
       R"({"data":[{"id":"claude-x","display_name":"Claude X"},{"id":"claude-y"}]})",
       "/v1/models?limit=100",
       {{"x-api-key", "sk-key-123"}, {"anthropic-version", "2023-06-01"}},
       R"([{"id":"claude-x","name":"Claude X"},{"id":"claude-y","name":"claude-y"}])"},
      {ProviderKind::kGemini,
       base + "/v1beta",
       R"({"models":[{"name":"models/gemini-2.5-flash","displayName":"Gemini 2.5 Flash","inputTokenLimit":1048576,)"
       R"("supportedGenerationMethods":["generateContent","countTokens"]},)"
       R"({"name":"models/embedding-001","supportedGenerationMethods":["embedContent"]}]})",
       "/v1beta/models?pageSize=200",
       {{"x-goog-api-key", "sk-key-123"}},
       R"([{"id":"gemini-2.5-flash","name":"Gemini 2.5 Flash","context":1048576}])"},
      {ProviderKind::kOllama,
       base,
       R"({"models":[{"name":"llama3:8b"},{"model":"x"}]})",
       "/api/tags",
       {},
       R"([{"id":"llama3:8b","name":"llama3:8b"}])"},
  };
  for (const auto& c : cases) {
    server_.respond(MockResponse::json(200, c.answer));
    const std::size_t before = server_.requests().size();
    auto models = list_models({c.kind, "", c.endpoint, "sk-key-123"}, kNeverCancel);
    ASSERT_TRUE(models) << c.target << ": " << models.error();
    EXPECT_EQ(models->dump(), c.models);
    const auto request = server_.requests().at(before);
    EXPECT_EQ(request.method, "GET") << c.target;
    EXPECT_EQ(request.target, c.target);
    auto headers = own_headers(request);
    std::erase_if(headers, [](const auto& h) { return h.first == "Accept"; });
    EXPECT_EQ(headers, c.headers) << c.target;
  }
}

TEST_F(ModelLists, ChatgptHidesAndFallsBack) {
  ScopedEnv base("MURMEL_OPENAI_API_BASE", server_.base_url());
  server_.respond(MockResponse::json(
      200,
      R"({"models":[{"slug":"gpt-5","visibility":"list"},{"slug":"old","visibility":"hide"}]})"));
  auto models = list_models({ProviderKind::kChatgpt, "", "", "at-123456"}, kNeverCancel);
  ASSERT_TRUE(models) << models.error();
  EXPECT_EQ(models->dump(), R"([{"id":"gpt-5","name":"gpt-5"}])");
  EXPECT_EQ(only_request().header("Authorization"), "Bearer at-123456");
  EXPECT_EQ(only_request().target, "/v1/models");

  server_.respond(MockResponse::json(200, R"({"models":[],"data":[{"id":"gpt-4o"}]})"));
  models = list_models({ProviderKind::kChatgpt, "", "", "at-123456"}, kNeverCancel);
  EXPECT_EQ(models->dump(), R"([{"id":"gpt-4o","name":"gpt-4o"}])");
}

TEST_F(ModelLists, FixedListsAndFailures) {
  auto models = list_models({ProviderKind::kClaudeCli, "", "", ""}, kNeverCancel);
  EXPECT_EQ(models->dump(), R"x([{"id":"sonnet","name":"Claude sonnet (구독 기본 최신)"},)x"
                            R"x({"id":"opus","name":"Claude opus (구독 기본 최신)"},)x"
                            R"x({"id":"haiku","name":"Claude haiku (구독 기본 최신)"}])x");
  models = list_models({ProviderKind::kCodexCli, "", "", ""}, kNeverCancel);
  EXPECT_EQ(models->dump(), R"x([{"id":"","name":"Codex 기본 모델 (config.toml)"}])x");

  server_.respond(MockResponse::json(200, "<html>"));
  models = list_models({ProviderKind::kOllama, "", server_.base_url(), ""}, kNeverCancel);
  EXPECT_EQ(models.error(), "모델 목록 형식이 올바르지 않습니다.");

  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::free_loopback_port());
  models = list_models({ProviderKind::kOllama, "", closed, ""}, kNeverCancel);
  EXPECT_EQ(
      models.error(),
      "Ollama에 연결하지 못했습니다. Ollama가 실행 중인지 확인하세요. (네트워크 전송 실패 또는 "
      "시간 초과)");
  models = list_models({ProviderKind::kOpenai, "", closed, "k"}, kNeverCancel);
  EXPECT_EQ(models.error(), "네트워크 전송 실패 또는 시간 초과");

  Json many = Json::array();
  for (int i = 0; i < 2100; ++i) many.push_back(Json{{"name", "m" + std::to_string(i)}});
  server_.respond(MockResponse::json(200, Json{{"models", many}}.dump()));
  models = list_models({ProviderKind::kOllama, "", server_.base_url(), ""}, kNeverCancel);
  EXPECT_EQ(models->size(), 2000u);
}

TEST(FindCli, PathFirstThenUsualPlaces) {
  TempDir root;
  // The file names the tools have here: claude.exe and codex.exe on Windows.
  const std::string claude = platform::executable_file_name("claude");
  const std::string codex = platform::executable_file_name("codex");
  auto make_tool = [](const std::filesystem::path& path) {
    write_text(path, "#!/bin/sh\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  };
  const auto bin1 = root.path() / "bin1";
  const auto bin2 = root.path() / "bin2";
  const auto home = root.path() / "home";
  const auto local = root.path() / "local";
#ifdef _WIN32
  const char list_separator = ';';
  const char* home_variable = "USERPROFILE";
#else
  const char list_separator = ':';
  const char* home_variable = "HOME";
#endif
  ScopedEnv env({{"PATH", path_text(bin1) + list_separator + path_text(bin2)},
                 {home_variable, path_text(home)},
                 {"LOCALAPPDATA", path_text(local)}});
  EXPECT_EQ(find_cli(ProviderKind::kClaudeCli), std::nullopt);
  EXPECT_EQ(find_cli(ProviderKind::kOpenai), std::nullopt);

  make_tool(local / "Programs" / "claude" / claude);
  EXPECT_EQ(find_cli(ProviderKind::kClaudeCli), local / "Programs" / "claude" / claude);
  make_tool(home / ".local" / "bin" / claude);
  EXPECT_EQ(find_cli(ProviderKind::kClaudeCli), home / ".local" / "bin" / claude);
  // What cannot be run is passed over: a folder of the tool's name, and on POSIX a file without
  // the right to run it.
  std::filesystem::create_directories(bin1 / claude);
  make_tool(bin2 / claude);
  EXPECT_EQ(find_cli(ProviderKind::kClaudeCli), bin2 / claude);
#ifndef _WIN32
  std::filesystem::remove(bin1 / claude);
  write_text(bin1 / claude, "not executable");
  EXPECT_EQ(find_cli(ProviderKind::kClaudeCli), bin2 / claude);
#endif
  // A file under the other system's name is not the tool.
  make_tool(bin1 / (claude == "claude" ? "claude.exe" : "claude"));
  EXPECT_EQ(find_cli(ProviderKind::kClaudeCli), bin2 / claude);

  EXPECT_EQ(find_cli(ProviderKind::kCodexCli), std::nullopt);
  make_tool(local / "Programs" / "OpenAI" / "Codex" / "bin" / codex);
  EXPECT_EQ(find_cli(ProviderKind::kCodexCli),
            local / "Programs" / "OpenAI" / "Codex" / "bin" / codex);
  make_tool(bin1 / codex);
  EXPECT_EQ(find_cli(ProviderKind::kCodexCli), bin1 / codex);
}

}  // namespace
}  // namespace murmel
