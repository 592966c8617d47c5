/*
 * Checks the AI routes, and the settings rules behind them, against a temporary data folder. The
 * cases cover which providers need a recorded consent, the estimate's numbers and billing
 * sentence, and key providers refused when their key is missing or bound to another origin. They
 * also cover a settings update whose key cannot be sealed, and how job ids and `from` offsets are
 * read in a poll. Cases are table-driven. Each fixture case rewrites settings.json whole through
 * save before calling a route, so nothing carries over from an earlier case.
 */
#include "ai/routes.h"

#include <gtest/gtest.h>

#include "ai/jobs.h"
#include "ai/settings.h"
#include "graph/store.h"
#include "graph/test_archive.h"
#include "tests/testing.h"

namespace murmel {
namespace {

using testing::add_message;
using testing::add_room;
using testing::TempDir;
using testing::write_text;

// The exact refusal that check_consent is expected to build. Comparing dump() texts checks every
// member, including the message, which embeds the destination.
Json consent_refusal(std::string_view id, std::string_view label, const std::string& destination) {
  return Json{{"ok", false},
              {"error", "consent_required"},
              {"provider", id},
              {"label", label},
              {"destination", destination},
              {"message", "고른 방의 대화 원문이 " + destination +
                              "로 전송됩니다. 먼저 안내를 확인하고 동의하세요."}};
}

// Ollama needs no consent while its address is a loopback host. An empty endpoint falls back to
// the catalogue default, and the upper-case LOCALHOST shows that the host check ignores case. A
// remote Ollama and the network providers need a consent, and a remote Ollama's refusal names its
// host.
TEST(AiConsentCheck, OllamaIsExemptOnlyOnThisPc) {
  struct Case {
    const char* provider;
    const char* endpoint;
    bool consent;
    std::optional<std::string> refused_for;  // the destination named by the refusal
  };
  const Case cases[] = {
      {"ollama", "", false, std::nullopt},
      {"ollama", "https://LOCALHOST:11434", false, std::nullopt},
      {"ollama", "https://gpu.example.net:11434", false, "gpu.example.net의 Ollama 서버"},
      {"ollama", "https://gpu.example.net:11434", true, std::nullopt},
      {"openai", "", false, "OpenAI 서버"},
      {"openai", "", true, std::nullopt},
      {"claude_cli", "", false, "Anthropic(Claude) 서버"},
  };
  for (const auto& c : cases) {
    // Every id in the table is a catalogue id, so the optional always holds a kind here.
    const auto kind = *provider_by_id(c.provider);
    Json settings = Json::object();
    // The endpoint is stored before set_consent runs, so a recorded consent is bound to that
    // endpoint's origin and holds for it.
    ASSERT_TRUE(
        apply_settings_update(settings, Json{{"provider", c.provider}, {"endpoint", c.endpoint}}));
    if (c.consent) set_consent(settings, kind, true);
    const auto refusal = check_consent(settings, kind);
    if (!c.refused_for) {
      EXPECT_EQ(refusal, std::nullopt) << c.provider << " " << c.endpoint;
      continue;
    }
    ASSERT_TRUE(refusal) << c.provider << " " << c.endpoint;
    EXPECT_EQ(refusal->dump(),
              consent_refusal(c.provider, provider_label(kind), *c.refused_for).dump());
  }
}

class AiRoutesWithArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_graph(dir_.path());
    ASSERT_TRUE(opened) << opened.error();
    // Two rooms, so two chunks; 101 characters in all (sender + body + 24 per message).
    const auto project = add_room(*opened, "프로젝트방");
    add_message(*opened, project, "2025-03-01 09:00:00", "김민수", "회의는 내일 10시");  // 37
    add_message(*opened, project, "2025-03-01 09:01:00", "이서연", "좋아요");            // 30
    const auto family = add_room(*opened, "가족");
    add_message(*opened, family, "2025-03-01 10:00:00", "박지훈", "자료 올렸어요");  // 34
  }

  // Every saved document selects both rooms, so the estimate always covers two chunks. The rest
  // comes from the case and replaces whatever an earlier case wrote.
  void save(const Json& settings) {
    Json document = settings;
    document["rooms"] = Json::array({room_slug("프로젝트방"), room_slug("가족")});
    ASSERT_TRUE(save_ai_settings(dir_.path(), document));
  }

  TempDir dir_;
};

// The counts are the same in every case; only cost_usd and the billing sentence depend on the
// provider, its address and the stored prices. Ollama at a loopback address costs 0 even with
// prices stored; elsewhere a missing price leaves cost_usd null.
TEST_F(AiRoutesWithArchive, EstimateNumbersAndBilling) {
  const Json priced = {{"in", 1}, {"out", 1}};
  struct Case {
    const char* provider;
    const char* endpoint;
    Json pricing;
    Json cost;
    const char* billing;
  };
  const std::string unpriced_api =
      "API 사용량만큼 과금됩니다. 모델 단가를 몰라 금액은 표시하지 않습니다.";
  const std::string subscription = "구독 사용량에서 차감됩니다(별도 과금 없음, 구독 한도 적용).";
  const Case cases[] = {
      // Ollama on this PC costs nothing, whatever prices are stored.
      {"ollama", "", priced, 0.0, "이 PC에서 처리합니다(비용 없음)."},
      {"ollama", "http://localhost:11434", nullptr, 0.0, "이 PC에서 처리합니다(비용 없음)."},
      // Elsewhere it is billed from stored prices, like the network providers.
      {"ollama", "https://gpu.example.net:11434", nullptr, nullptr,
       "gpu.example.net의 Ollama 서버에서 처리합니다. 단가를 몰라 금액은 표시하지 않습니다."},
      {"ollama", "https://gpu.example.net:11434", priced, 0.0033,
       "gpu.example.net의 Ollama 서버에서 처리합니다(입력한 단가로 계산한 추정치)."},
      // (1,400 + 1,873) ÷ 10⁶ = 0.003273 rounds up; (14,000 + 3,746) ÷ 10⁶ = 0.017746 down.
      {"openai", "", priced, 0.0033, "API 사용량만큼 과금됩니다(추정치)."},
      {"gemini", "", {{"in", 2}, {"out", 10}}, 0.0177, "API 사용량만큼 과금됩니다(추정치)."},
      {"openrouter", "", {{"in", 1}, {"out", "1"}}, nullptr, unpriced_api.c_str()},
      {"anthropic", "", nullptr, nullptr, unpriced_api.c_str()},
      {"claude_cli", "", nullptr, nullptr, subscription.c_str()},
      {"codex_cli", "", nullptr, nullptr, subscription.c_str()},
      {"chatgpt", "", nullptr, nullptr, subscription.c_str()},
  };
  // The openrouter row stores out as the text "1". provider_pricing takes only JSON numbers, so
  // that price counts as missing and the cost is null.
  for (const auto& c : cases) {
    Json entry = {{"endpoint", c.endpoint}};
    // Cases with null pricing store no pricing member at all.
    if (!c.pricing.is_null()) entry["pricing"] = c.pricing;
    save(Json{{"active", c.provider}, {"providers", {{c.provider, entry}}}});
    const AiAnswer answer = estimate_extraction(dir_.path());
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto kind = *provider_by_id(c.provider);
    // ⌈101 ÷ 1.4⌉ = 73, plus 900 per chunk; 700 output tokens per chunk.
    EXPECT_EQ(answer.body.dump(), Json({{"rooms", 2},
                                        {"messages", 3},
                                        {"chunks", 2},
                                        {"chars", 101},
                                        {"input_tokens", 1873},
                                        {"output_tokens", 1400},
                                        {"cost_usd", c.cost},
                                        {"ok", true},
                                        {"provider", provider_label(kind)},
                                        {"model", provider_info(kind).default_model},
                                        {"billing", c.billing}})
                                      .dump())
        << c.provider << " " << c.endpoint;
  }
}

// Each route that would reach a model answers 400 with the resolve_provider text. The first case
// records no consent, yet the expected answer is the key error, so on these routes the key is
// checked before the consent.
TEST_F(AiRoutesWithArchive, KeyProvidersWithoutAUsableKeyAreRefusedBeforeAnyCall) {
  struct Case {
    const char* settings;
    const char* error;
  };
  const Case cases[] = {
      {R"({"active":"openai"})", "OpenAI API 키 키를 먼저 저장하세요."},
      {R"({"active":"anthropic","consent":{"anthropic":"2025-01-01 00:00:00"}})",
       "Anthropic API 키 키를 먼저 저장하세요."},
      // A key saved for another host counts as none here.
      {R"({"active":"openai","consent":{"openai":"2025-01-01 00:00:00"},)"
       R"("providers":{"openai":{"endpoint":"https://b.example.com/v1",)"
       R"("key_origin":"https://a.example.com:443","key_sealed":"SEALED"}}})",
       "OpenAI API 키: 저장된 키는 다른 주소용입니다. 이 주소에 쓸 키를 다시 입력하세요."},
  };
  const std::pair<const char*, Json> routes[] = {
      {"/api/ai/test", Json::object()},
      {"/api/ai/chat", Json{{"question", "회의는 언제야?"}}},
      {"/api/ai/graph/extract", Json::object()},
  };
  for (const auto& c : cases) {
    std::string text = c.settings;
    // Replaces the six characters of "SEALED" with a key sealed by seal_secret, the only form
    // unseal_secret opens. Its key_origin (a.example.com) differs from the endpoint's origin
    // (b.example.com), so has_usable_key is false.
    if (const auto at = text.find("SEALED"); at != std::string::npos) {
      text.replace(at, 6, *seal_secret("sk-for-a-0001"));
    }
    save(*parse_json(text));
    // The active id is read back from the saved file, so /api/ai/models is asked about the same
    // provider.
    const std::string provider = load_ai_settings(dir_.path())["active"];
    for (const auto& [path, body] : routes) {
      const AiAnswer answer = ai_post(dir_.path(), path, body);
      EXPECT_EQ(answer.status, 400) << path << " " << c.settings;
      EXPECT_EQ(answer.body.dump(), error_document(c.error).dump()) << path << " " << c.settings;
    }
    // /api/ai/models names its provider in the body and must refuse with the same text.
    const AiAnswer models = ai_post(dir_.path(), "/api/ai/models", {{"provider", provider}});
    EXPECT_EQ(models.status, 400) << c.settings;
    EXPECT_EQ(models.body.dump(), error_document(c.error).dump()) << c.settings;
  }
}

// A key that cannot be sealed fails the whole update: 400 with the sealing error, and nothing is
// saved.
TEST_F(AiRoutesWithArchive, SealFailureRefusesTheSettingsUpdate) {
#ifdef _WIN32
  GTEST_SKIP() << "DPAPI seals for every signed-in user; a test cannot make it fail";
#endif
  TempDir broken;
  // A plain file named murmel sits where a folder under XDG_CONFIG_HOME is expected, which makes
  // sealing fail on POSIX.
  write_text(broken.path() / "murmel", "not a folder");
  testing::ScopedEnv sealing("XDG_CONFIG_HOME", broken.path().string());
  const AiAnswer answer = ai_post(dir_.path(), "/api/ai/settings",
                                  {{"provider", "openai"}, {"key", "sk-unsealable-1"}});
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body.dump(),
            error_document("이 PC 사용자 전용 키 저장소에 키를 저장하지 못했습니다.").dump());
  // apply_settings_update fails before the route saves, so settings.json never appears.
  EXPECT_FALSE(std::filesystem::exists(ai_folder(dir_.path()) / "settings.json"));
}

// A job id in the path is read as an unsigned decimal. One leading plus and leading zeros pass. A
// minus sign, spaces, trailing text, hex, a decimal point, the empty text, a lone or doubled plus,
// and values past 2^64 − 1 are refused rather than wrapped.
TEST(AiJobRoutes, IdsAndOffsetsAreUnsignedDecimals) {
  TempDir dir;
  const JobId id = create_job(kJobChat, Json::object());
  append_job_text(id, "abcdef");
  const std::string n = std::to_string(id);
  // 2^64 + id: a reader that wraps around instead of refusing would find the job.
  std::string wrapped = "18446744073709551616";
  // Adds id to the decimal digits of 2^64 from the right, one digit and carry at a time. With id
  // 7, the last digits 616 become 623.
  for (auto [i, carry] = std::pair{wrapped.size(), id}; carry > 0; carry /= 10) {
    carry += static_cast<JobId>(wrapped[--i] - '0');
    wrapped[i] = static_cast<char>('0' + carry % 10);
  }
  struct Case {
    std::string id;
    bool found;
  };
  // "0" parses as a number but names no job created here, so it is not found.
  const Case ids[] = {
      {n, true},        {"+" + n, true},  {"000" + n, true}, {"-" + n, false},  {" " + n, false},
      {n + " ", false}, {n + "x", false}, {"", false},       {"+", false},      {"++" + n, false},
      {wrapped, false}, {"0", false},     {"0x" + n, false}, {n + ".0", false},
  };
  for (const Case& c : ids) {
    SCOPED_TRACE("id \"" + c.id + "\"");
    const AiAnswer poll = ai_get(dir.path(), "/api/ai/jobs/" + c.id, {});
    EXPECT_EQ(poll.status, c.found ? 200 : 404);
    if (c.found) {
      EXPECT_EQ(poll.body["id"], id);
    }
    // Cancel answers 200 whatever the id; ok tells whether a job with that id was found.
    const AiAnswer cancel = ai_post(dir.path(), "/api/ai/jobs/" + c.id + "/cancel", Json());
    EXPECT_EQ(cancel.status, 200);
    EXPECT_EQ(cancel.body["ok"], c.found);
  }

  // `from` is read the same way; what is not a number starts at 0. The first one counts.
  struct FromCase {
    QueryPairs query;
    std::string delta;
  };
  // The job text is "abcdef", and delta is the text from the offset on: 2 gives "cdef" and +4
  // gives "ef". A negative, malformed or overflowing offset reads as 0. The last row ignores `to`
  // and takes the first `from`, 5, giving "f".
  const FromCase froms[] = {
      {{}, "abcdef"},
      {{{"from", "2"}}, "cdef"},
      {{{"from", "+4"}}, "ef"},
      {{{"from", "-2"}}, "abcdef"},
      {{{"from", "2x"}}, "abcdef"},
      {{{"from", "99999999999999999999"}}, "abcdef"},
      {{{"to", "3"}, {"from", "5"}, {"from", "1"}}, "f"},
  };
  for (const FromCase& c : froms) {
    SCOPED_TRACE(::testing::PrintToString(c.query));
    const AiAnswer poll = ai_get(dir.path(), "/api/ai/jobs/" + n, c.query);
    ASSERT_EQ(poll.status, 200);
    EXPECT_EQ(poll.body["delta"], c.delta);
  }
  // Closes the job with no error once the polls are done.
  finish_job(id, std::nullopt);
}

}  // namespace
}  // namespace murmel
