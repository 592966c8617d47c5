#include "ai/settings.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include "platform/win32/test_support.h"
#endif

#include "ai/chatgpt_login.h"
#include "common/time.h"
#include "tests/testing.h"

namespace murmel {
namespace {

using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

Json body(std::string_view text) {
  return *parse_json(text);
}

// What the user reads when a stored key does not open for this account: the words of the
// system's own store.
#ifdef _WIN32
constexpr std::string_view kUnsealFailed =
    "저장된 키를 이 Windows 계정에서 풀지 못했습니다. 키를 다시 입력하세요.";
#else
constexpr std::string_view kUnsealFailed =
    "저장된 키를 이 사용자 계정에서 풀지 못했습니다. 키를 다시 입력하세요.";
#endif

// Readable and writable by this user alone.
bool is_private_file(const std::filesystem::path& path) {
#ifdef _WIN32
  return platform::win32_testing::is_owner_only(path);
#else
  return testing::mode_of(path) == 0600u;
#endif
}

// The resolved key, or the error text: either way the comparison shows what happened.
std::string key_or_error(const Json& document, ProviderKind kind) {
  auto resolved = resolve_provider(document, kind);
  return resolved ? resolved->key : resolved.error();
}

class AiSettings : public ::testing::Test {
 protected:
  TempDir data_;
  // Each test seals under its own key, never the real user's.
  TempDir config_;
  ScopedEnv env_{"XDG_CONFIG_HOME", config_.path().string()};

  std::filesystem::path settings_file() const { return data_.path() / "ai" / "settings.json"; }
};

TEST_F(AiSettings, CatalogueOrderAndIds) {
  const auto& catalogue = provider_catalogue();
  const char* ids[] = {"claude_cli", "codex_cli", "chatgpt", "openrouter",
                       "anthropic",  "openai",    "gemini",  "ollama"};
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    EXPECT_EQ(catalogue[i].id, ids[i]);
    EXPECT_EQ(static_cast<std::size_t>(catalogue[i].kind), i);
    EXPECT_EQ(provider_by_id(ids[i]), catalogue[i].kind);
  }
  EXPECT_EQ(provider_by_id("OpenAI"), std::nullopt);
  EXPECT_EQ(provider_by_id(""), std::nullopt);
}

TEST_F(AiSettings, EmptyFolderView) {
  const Json view = settings_view(data_.path());
  EXPECT_TRUE(view["active"].is_null());
  ASSERT_EQ(view["providers"].size(), 8u);
  const Json& openrouter = view["providers"][3];
  EXPECT_EQ(openrouter.dump(),
            R"({"id":"openrouter","label":"OpenRouter","group":"openrouter",)"
            R"("destination":"OpenRouter와 OpenRouter가 고른 모델 제공사 서버","needs_key":true,)"
            R"("has_key":false,"local":false,"model":"openrouter/auto","endpoint":"",)"
            R"("default_endpoint":"https://openrouter.ai/api/v1","consented":false,)"
            R"("pricing":{"in":null,"out":null},"installed":null})");
  for (const Json& provider : view["providers"]) {
    EXPECT_FALSE(provider["has_key"].get<bool>());
    EXPECT_FALSE(provider["consented"].get<bool>());
  }
  EXPECT_EQ(view["providers"][0]["model"], "sonnet");
  EXPECT_TRUE(view["providers"][0]["installed"].is_boolean());
  EXPECT_EQ(view["providers"][7]["default_endpoint"], "http://127.0.0.1:11434");
  EXPECT_TRUE(view["providers"][7]["local"].get<bool>());
  EXPECT_EQ(view["rooms"], Json::array());
  EXPECT_EQ(view["ok"], true);
  // The sign-in's login state belongs to the process (other tests may have started one).
  EXPECT_EQ(view["chatgpt"]["connected"], false);
  EXPECT_EQ(view["chatgpt"]["email"], nullptr);
  EXPECT_TRUE(view["chatgpt"]["login"].contains("status"));
  // What keeps the keys, named for this system; the last member, so older readers see no change.
#ifdef _WIN32
  EXPECT_EQ(view["sealing"], "Windows 계정 보호(DPAPI)로");
#else
  EXPECT_EQ(view["sealing"], "이 PC 사용자 전용 키로");
#endif
  EXPECT_EQ(std::prev(view.end()).key(), "sealing");
  // Only reading: nothing was written.
  EXPECT_FALSE(std::filesystem::exists(data_.path() / "ai"));
}

TEST_F(AiSettings, LoadTreatsBadFilesAsEmptyAndSaveWritesPrivateObject) {
  for (const char* text : {"[]", "not json", "\"text\"", ""}) {
    write_text(settings_file(), text);
    EXPECT_EQ(load_ai_settings(data_.path()), Json::object()) << text;
  }
  Json document = load_ai_settings(data_.path());
  ASSERT_TRUE(apply_settings_update(document, body(R"({"provider":"ollama"})")));
  ASSERT_TRUE(save_ai_settings(data_.path(), document));
  EXPECT_EQ(read_text(settings_file()),
            "{\n  \"providers\": {\n    \"ollama\": {}\n  },\n  \"active\": \"ollama\"\n}");
  EXPECT_TRUE(is_private_file(settings_file()));
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(settings_file().parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(AiSettings, UnknownMembersSurviveAnUpdate) {
  write_text(
      settings_file(),
      R"({"zeta":1,"providers":{"openai":{"model":"m","extra":[1]},"other":{}},"rooms":["a"]})");
  Json document = load_ai_settings(data_.path());
  ASSERT_TRUE(apply_settings_update(document, body(R"({"provider":"openai","model":" gpt-x "})")));
  ASSERT_TRUE(save_ai_settings(data_.path(), document));
  EXPECT_EQ(load_ai_settings(data_.path()).dump(),
            R"({"zeta":1,"providers":{"openai":{"model":"gpt-x","extra":[1]},"other":{}},)"
            R"("rooms":["a"],"active":"openai"})");
}

TEST_F(AiSettings, ActivateOnlyUnlessExactlyFalse) {
  Json document = body(R"({"active":"ollama"})");
  ASSERT_TRUE(apply_settings_update(document, body(R"({"provider":"openai","activate":false})")));
  EXPECT_EQ(document["active"], "ollama");
  ASSERT_TRUE(apply_settings_update(document, body(R"({"provider":"openai","activate":0})")));
  EXPECT_EQ(document["active"], "openai");
  ASSERT_TRUE(apply_settings_update(document, body(R"({"provider":"gemini"})")));
  EXPECT_EQ(active_provider(document), ProviderKind::kGemini);
}

TEST_F(AiSettings, UpdateRefusals) {
  struct Case {
    const char* body;
    const char* error;
  };
  const std::string model_200(200, 'm');
  const std::string model_201(201, 'm');
  const std::string key_401(401, 'k');
  const Case cases[] = {
      {R"({"model":"x"})", "알 수 없는 공급자입니다."},
      {R"({"provider":"OpenAI"})", "알 수 없는 공급자입니다."},
      {R"({"provider":7})", "알 수 없는 공급자입니다."},
      {R"([1,2])", "알 수 없는 공급자입니다."},
      {R"({"provider":"openrouter","model":"a\nb"})", "모델 이름이 올바르지 않습니다."},
      {R"({"provider":"codex_cli","model":"gpt 5"})",
       "모델 이름에는 영문·숫자·-._:/ 만 쓸 수 있습니다."},
      {R"({"provider":"claude_cli","model":"sonnet;rm"})",
       "모델 이름에는 영문·숫자·-._:/ 만 쓸 수 있습니다."},
      {R"({"provider":"ollama","endpoint":"http://192.168.0.5:11434"})",
       "암호화되지 않은 http 주소는 이 PC(127.0.0.1)에만 쓸 수 있습니다."},
      {R"({"provider":"openai","endpoint":"ftp://x"})",
       "주소는 http:// 또는 https:// 로 시작해야 합니다."},
      // A bad key refuses the whole update, the valid model with it.
      {R"({"provider":"openai","model":"good","key":"sk-abc def"})",
       "API 키 형식이 올바르지 않습니다."},
      {R"({"provider":"openai","model":"good","key":"sk-abc\u3000def"})",
       "API 키 형식이 올바르지 않습니다."},
      {R"({"provider":"openai","model":"good","key":"sk-abc\u00a0def"})",
       "API 키 형식이 올바르지 않습니다."},
  };
  for (const auto& c : cases) {
    Json document = body(R"({"active":"ollama"})");
    const Json before = document;
    auto status = apply_settings_update(document, body(c.body));
    ASSERT_FALSE(status) << c.body;
    EXPECT_EQ(status.error(), c.error) << c.body;
    EXPECT_EQ(document, before) << c.body;
  }
  Json document = Json::object();
  auto status = apply_settings_update(
      document, Json{{"provider", "openai"}, {"model", "good"}, {"key", key_401}});
  EXPECT_EQ(status.error(), "API 키 형식이 올바르지 않습니다.");
  EXPECT_EQ(document, Json::object());
  status = apply_settings_update(document, Json{{"provider", "openai"}, {"model", model_201}});
  EXPECT_EQ(status.error(), "모델 이름이 올바르지 않습니다.");
  ASSERT_TRUE(apply_settings_update(document, Json{{"provider", "openai"}, {"model", model_200}}));
  EXPECT_EQ(provider_model(document, ProviderKind::kOpenai), model_200);
  ASSERT_TRUE(apply_settings_update(
      document, Json{{"provider", "openai"}, {"key", " " + std::string(400, 'k') + " "}}));
}

TEST_F(AiSettings, ModelsEndpointsAndPricingAsStored) {
  Json document = Json::object();
  ASSERT_TRUE(
      apply_settings_update(document, body(R"({"provider":"claude_cli","model":"sonnet[1m]"})")));
  EXPECT_EQ(provider_model(document, ProviderKind::kClaudeCli), "sonnet[1m]");
  ASSERT_TRUE(
      apply_settings_update(document, body(R"({"provider":"openrouter","model":"gpt 5"})")));
  EXPECT_EQ(provider_model(document, ProviderKind::kOpenrouter), "gpt 5");
  // An empty model is stored as such and does not fall back to the default.
  ASSERT_TRUE(apply_settings_update(document, body(R"({"provider":"claude_cli","model":"  "})")));
  EXPECT_EQ(provider_model(document, ProviderKind::kClaudeCli), "");

  ASSERT_TRUE(apply_settings_update(
      document, body(R"({"provider":"ollama","endpoint":" http://127.0.0.1:11434/// "})")));
  EXPECT_EQ(provider_endpoint(document, ProviderKind::kOllama), "http://127.0.0.1:11434");
  ASSERT_TRUE(apply_settings_update(document, body(R"({"provider":"ollama","endpoint":"   "})")));
  EXPECT_EQ(document["providers"]["ollama"]["endpoint"], "");

  ASSERT_TRUE(apply_settings_update(
      document, body(R"({"provider":"openai","pricing":{"out":"2.5","in":0.25,"x":1}})")));
  EXPECT_EQ(document["providers"]["openai"]["pricing"].dump(), R"({"in":0.25,"out":"2.5"})");
  const auto pricing = provider_pricing(document, ProviderKind::kOpenai);
  EXPECT_EQ(pricing.in, 0.25);
  EXPECT_EQ(pricing.out, std::nullopt);  // only numbers count
  ASSERT_TRUE(apply_settings_update(document, body(R"({"provider":"openai","pricing":{}})")));
  EXPECT_EQ(document["providers"]["openai"]["pricing"].dump(), R"({"in":null,"out":null})");
  // Not an object: pricing is left alone.
  ASSERT_TRUE(apply_settings_update(document, body(R"({"provider":"openai","pricing":3})")));
  EXPECT_EQ(document["providers"]["openai"]["pricing"].dump(), R"({"in":null,"out":null})");
}

TEST(CliModel, Charset) {
  EXPECT_TRUE(is_valid_cli_model(""));
  EXPECT_TRUE(is_valid_cli_model("claude-opus-4.1:beta/x[1m]_"));
  EXPECT_TRUE(is_valid_cli_model(std::string(80, 'a')));
  EXPECT_FALSE(is_valid_cli_model(std::string(81, 'a')));
  // A leading '-' would reach the tool's command line as an option.
  for (const char* bad :
       {"a b", "a;b", "a\"b", "-- x", "모델", "a\tb", "$(x)", "a'b", "--help", "-m", "-"}) {
    EXPECT_FALSE(is_valid_cli_model(bad)) << bad;
  }
}

TEST(ProviderOrigin, OriginsAndLocalHosts) {
  struct OriginCase {
    const char* address;
    const char* origin;
  };
  const OriginCase origins[] = {
      {"https://api.openai.com/v1", "https://api.openai.com:443"},
      {"https://API.OpenAI.com:443/other?x=1", "https://api.openai.com:443"},
      {" https://api.openai.com:8443/v1 ", "https://api.openai.com:8443"},
      {"http://127.0.0.1:11434", "http://127.0.0.1:11434"},
      {"http://localhost", "http://localhost:80"},
      {"https://[::1]:8443/v1", "https://[::1]:8443"},
      // Not an address the transport would use: it is its own origin, equal to no real one.
      {"ftp://api.openai.com", "ftp://api.openai.com"},
  };
  for (const auto& c : origins) EXPECT_EQ(address_origin(c.address), c.origin) << c.address;

  struct HostCase {
    const char* host;
    bool local;
  };
  const HostCase hosts[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"[::1]", true},
      {"127.0.0", false},
      {"127.0.0.1.5", false},
      {"127.0.0.256", false},
      {"128.0.0.1", false},
      {"1127.0.0.1", false},
      {"127..0.1", false},
      {"127.0.0.1.nip.io", false},
      {"localhost.example", false},
      {"[::2]", false},
      {"192.168.0.5", false},
      {"", false},
  };
  for (const auto& c : hosts) EXPECT_EQ(is_local_host(c.host), c.local) << c.host;
}

TEST_F(AiSettings, ConsentHoldsOnlyForTheOriginItWasGivenFor) {
  struct Case {
    const char* provider;
    const char* from;  // endpoint when the consent is given
    const char* to;    // endpoint of the later update
    bool kept;
  };
  const Case cases[] = {
      {"openai", "", "https://api.openai.com/v1/", true},     // the default, written out
      {"openai", "", "https://API.openai.com:443/v2", true},  // another path on the same host
      {"openai", "", "https://proxy.example.com/v1", false},
      {"openai", "", "https://api.openai.com:8443/v1", false},
      {"openai", "https://proxy.example.com/v1", "", false},  // back to the default
      {"ollama", "", "https://127.0.0.1:11434", false},       // another scheme
      {"ollama", "http://127.0.0.1:11434", "   ", true},      // the default again
      {"claude_cli", "", "https://proxy.example.com", true},  // no address: unaffected
  };
  for (const auto& c : cases) {
    const auto kind = *provider_by_id(c.provider);
    Json document = Json::object();
    ASSERT_TRUE(
        apply_settings_update(document, Json{{"provider", c.provider}, {"endpoint", c.from}}));
    set_consent(document, kind, true);
    ASSERT_TRUE(has_consent(document, kind)) << c.provider << " " << c.from;
    ASSERT_TRUE(
        apply_settings_update(document, Json{{"provider", c.provider}, {"endpoint", c.to}}));
    EXPECT_EQ(has_consent(document, kind), c.kept) << c.provider << " " << c.from << " → " << c.to;
    // A withdrawn consent is gone, not merely hidden: going back does not bring it back.
    EXPECT_EQ(document["consent"].contains(c.provider), c.kept) << c.to;
  }

  // Moving a provider that has no consent adds no consent members.
  Json fresh = Json::object();
  ASSERT_TRUE(apply_settings_update(
      fresh, body(R"({"provider":"openai","endpoint":"https://proxy.example.com/v1"})")));
  EXPECT_EQ(fresh.dump(), R"({"providers":{"openai":{"endpoint":"https://proxy.example.com/v1"}},)"
                          R"("active":"openai"})");

  // A consent recorded without an origin (an older version) holds for the default address only;
  // one recorded for another origin holds nowhere else.
  Json legacy = body(R"({"consent":{"openai":"2025-01-02 03:04:05"}})");
  EXPECT_TRUE(has_consent(legacy, ProviderKind::kOpenai));
  legacy["providers"]["openai"]["endpoint"] = "https://proxy.example.com/v1";
  EXPECT_FALSE(has_consent(legacy, ProviderKind::kOpenai));
  legacy["consent_origin"]["openai"] = "https://proxy.example.com:443";
  EXPECT_TRUE(has_consent(legacy, ProviderKind::kOpenai));
  legacy["providers"]["openai"]["endpoint"] = "https://proxy.example.com:444/v1";
  EXPECT_FALSE(has_consent(legacy, ProviderKind::kOpenai));
}

TEST_F(AiSettings, KeyGoesOnlyToTheOriginItWasSavedFor) {
  const std::string elsewhere =
      "OpenAI API 키: 저장된 키는 다른 주소용입니다. 이 주소에 쓸 키를 다시 입력하세요.";
  Json document = Json::object();
  // Endpoint and key in one body: the key belongs to the new address.
  ASSERT_TRUE(apply_settings_update(
      document, body(R"({"provider":"openai","endpoint":"https://a.example.com/v1",)"
                     R"("key":"sk-for-a-0001"})")));
  EXPECT_EQ(key_or_error(document, ProviderKind::kOpenai), "sk-for-a-0001");
  EXPECT_TRUE(has_usable_key(document, ProviderKind::kOpenai));

  ASSERT_TRUE(apply_settings_update(
      document, body(R"({"provider":"openai","endpoint":"https://b.example.com/v1"})")));
  EXPECT_EQ(key_or_error(document, ProviderKind::kOpenai), elsewhere);
  EXPECT_FALSE(has_usable_key(document, ProviderKind::kOpenai));
  ASSERT_TRUE(save_ai_settings(data_.path(), document));
  EXPECT_FALSE(settings_view(data_.path())["providers"][5]["has_key"].get<bool>());

  // Back on its own host the key works again; entered again, it belongs to the new one.
  ASSERT_TRUE(apply_settings_update(
      document, body(R"({"provider":"openai","endpoint":"https://a.example.com/v2"})")));
  EXPECT_EQ(key_or_error(document, ProviderKind::kOpenai), "sk-for-a-0001");
  ASSERT_TRUE(apply_settings_update(
      document, body(R"({"provider":"openai","endpoint":"https://b.example.com/v1",)"
                     R"("key":"sk-for-b-0002"})")));
  EXPECT_EQ(key_or_error(document, ProviderKind::kOpenai), "sk-for-b-0002");
  ASSERT_TRUE(apply_settings_update(document, body(R"({"provider":"openai","clear_key":true})")));
  EXPECT_EQ(document["providers"]["openai"].dump().find("key_"), std::string::npos);

  // A key stored by an older version (no origin) belongs to the default address.
  Json legacy = Json::object();
  legacy["providers"]["openai"]["key_sealed"] = *seal_secret("sk-old-0003");
  EXPECT_EQ(key_or_error(legacy, ProviderKind::kOpenai), "sk-old-0003");
  legacy["providers"]["openai"]["endpoint"] = "https://c.example.com/v1";
  EXPECT_EQ(key_or_error(legacy, ProviderKind::kOpenai), elsewhere);

  // Ollama needs no key: one saved for another address is simply not sent.
  ASSERT_TRUE(
      apply_settings_update(document, body(R"({"provider":"ollama","key":"ollama-token"})")));
  ASSERT_TRUE(apply_settings_update(
      document, body(R"({"provider":"ollama","endpoint":"http://127.0.0.1:11500"})")));
  auto ollama = resolve_provider(document, ProviderKind::kOllama);
  ASSERT_TRUE(ollama) << ollama.error();
  EXPECT_EQ(ollama->key, "");
  EXPECT_EQ(ollama->endpoint, "http://127.0.0.1:11500");
}

TEST_F(AiSettings, OllamaIsLocalOnlyAtALoopbackAddress) {
  struct Case {
    const char* endpoint;
    bool local;
    const char* destination;
  };
  const Case cases[] = {
      {"", true, "이 PC의 Ollama (외부 전송 없음)"},
      {"http://localhost:11434", true, "이 PC의 Ollama (외부 전송 없음)"},
      {"https://127.8.9.10:11434", true, "이 PC의 Ollama (외부 전송 없음)"},
      {"https://[::1]:11434", true, "이 PC의 Ollama (외부 전송 없음)"},
      {"https://gpu.example.net:11434", false, "gpu.example.net의 Ollama 서버"},
      {"https://10.0.0.7:11434/ollama", false, "10.0.0.7의 Ollama 서버"},
  };
  for (const auto& c : cases) {
    Json document = Json::object();
    ASSERT_TRUE(
        apply_settings_update(document, Json{{"provider", "ollama"}, {"endpoint", c.endpoint}}));
    EXPECT_EQ(is_local_provider(document, ProviderKind::kOllama), c.local) << c.endpoint;
    EXPECT_EQ(provider_destination(document, ProviderKind::kOllama), c.destination) << c.endpoint;
    ASSERT_TRUE(save_ai_settings(data_.path(), document));
    const Json view = settings_view(data_.path())["providers"][7];
    EXPECT_EQ(view["local"], c.local) << c.endpoint;
    EXPECT_EQ(view["destination"], c.destination) << c.endpoint;
  }
  // No other kind is local, whatever its address.
  Json document = body(R"({"providers":{"openai":{"endpoint":"https://127.0.0.1:9000/v1"}}})");
  EXPECT_FALSE(is_local_provider(document, ProviderKind::kOpenai));
  EXPECT_EQ(provider_destination(document, ProviderKind::kOpenai), "OpenAI 서버");
}

TEST_F(AiSettings, SealFailureRefusesTheKeyAndKeepsTheDocument) {
#ifdef _WIN32
  GTEST_SKIP() << "DPAPI seals for every signed-in user; a test cannot make it fail";
#endif
  // A file where the sealing key's folder should be: no key can be created.
  TempDir broken;
  write_text(broken.path() / "murmel", "not a folder");
  ScopedEnv sealing("XDG_CONFIG_HOME", broken.path().string());
  const std::string text = "이 PC 사용자 전용 키 저장소에 키를 저장하지 못했습니다.";
  EXPECT_EQ(seal_secret("sk-unsealable-1").error(), text);
  Json document = body(R"({"active":"ollama"})");
  const Json before = document;
  auto status = apply_settings_update(
      document, body(R"({"provider":"openai","model":"gpt-x","key":"sk-unsealable-1"})"));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), text);
  EXPECT_EQ(document, before);
}

TEST_F(AiSettings, KeysAreSealedResolvedAndCleared) {
  Json document = Json::object();
  auto missing = resolve_provider(document, ProviderKind::kAnthropic);
  EXPECT_EQ(missing.error(), "Anthropic API 키 키를 먼저 저장하세요.");
  EXPECT_EQ(resolve_provider(document, ProviderKind::kOpenrouter).error(),
            "OpenRouter 키를 먼저 저장하세요.");

  const std::string key = "sk-ant-0123456789abcdef";
  ASSERT_TRUE(apply_settings_update(
      document, Json{{"provider", "anthropic"}, {"key", "  " + key + "\n"}, {"endpoint", ""}}));
  ASSERT_TRUE(save_ai_settings(data_.path(), document));
  const std::string file = read_text(settings_file());
  EXPECT_EQ(file.find(key), std::string::npos);
  EXPECT_EQ(file.find("sk-ant"), std::string::npos);
  const std::string sealed = document["providers"]["anthropic"]["key_sealed"];
  EXPECT_EQ(sealed.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto resolved = resolve_provider(load_ai_settings(data_.path()), ProviderKind::kAnthropic);
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ(resolved->key, key);
  EXPECT_EQ(resolved->model, "claude-haiku-5-5");
  EXPECT_EQ(resolved->endpoint, "");
  EXPECT_TRUE(settings_view(data_.path())["providers"][4]["has_key"].get<bool>());

  // clear_key runs before key: both together leave the new key.
  ASSERT_TRUE(apply_settings_update(
      document, body(R"({"provider":"anthropic","clear_key":true,"key":"sk-new-key-000"})")));
  EXPECT_EQ(resolve_provider(document, ProviderKind::kAnthropic)->key, "sk-new-key-000");
  ASSERT_TRUE(
      apply_settings_update(document, body(R"({"provider":"anthropic","clear_key":true})")));
  EXPECT_FALSE(document["providers"]["anthropic"].contains("key_sealed"));
  // An empty key changes nothing.
  ASSERT_TRUE(apply_settings_update(document, body(R"({"provider":"anthropic","key":"   "})")));
  EXPECT_FALSE(document["providers"]["anthropic"].contains("key_sealed"));

  // A key stored for a kind that needs none is still passed on.
  ASSERT_TRUE(
      apply_settings_update(document, body(R"({"provider":"ollama","key":"ollama-token"})")));
  EXPECT_EQ(resolve_provider(document, ProviderKind::kOllama)->key, "ollama-token");
}

TEST_F(AiSettings, UnsealMessages) {
  auto sealed = seal_secret("sk-live-123456");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*unseal_secret(" " + *sealed + "\n"), "sk-live-123456");
  std::string upper = *sealed;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(*unseal_secret(upper), "sk-live-123456");

  const std::string bad_format = "저장된 키 형식이 올바르지 않습니다.";
  EXPECT_EQ(unseal_secret(sealed->substr(1)).error(), bad_format);
  EXPECT_EQ(unseal_secret("zz" + sealed->substr(2)).error(), bad_format);

  const std::string account(kUnsealFailed);
  std::string tampered = *sealed;
  tampered[30] = tampered[30] == '0' ? '1' : '0';
  EXPECT_EQ(unseal_secret(tampered).error(), account);
  EXPECT_EQ(unseal_secret("").error(), account);

  auto not_text = seal_secret(std::string("\xff\xfe", 2));
  ASSERT_TRUE(not_text);
  EXPECT_EQ(unseal_secret(*not_text).error(), "저장된 키를 읽지 못했습니다.");

#ifndef _WIN32
  // The settings copied to another account: everything but the key still reads. (DPAPI's key
  // belongs to the signed-in Windows account, which a test cannot change.)
  Json document = Json::object();
  ASSERT_TRUE(
      apply_settings_update(document, body(R"({"provider":"openai","key":"sk-moved-1234"})")));
  TempDir other;
  ScopedEnv other_user("XDG_CONFIG_HOME", other.path().string());
  EXPECT_EQ(resolve_provider(document, ProviderKind::kOpenai).error(), account);
  EXPECT_EQ(active_provider(document), ProviderKind::kOpenai);
#endif
}

TEST_F(AiSettings, Consent) {
  set_clock_for_testing(std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} +
                        std::chrono::hours{1} + std::chrono::minutes{2} + std::chrono::seconds{3});
  Json document = body(R"({"consent":[1]})");
  set_consent(document, ProviderKind::kOpenai, true);
  set_consent(document, ProviderKind::kGemini, true);
  set_consent(document, ProviderKind::kOllama, true);
  set_clock_for_testing(std::nullopt);
  // Local time (the tests run in Asia/Seoul, UTC+9).
  EXPECT_EQ(document["consent"]["openai"], "2026-03-04 10:02:03");
  EXPECT_TRUE(has_consent(document, ProviderKind::kOpenai));
  EXPECT_FALSE(has_consent(document, ProviderKind::kAnthropic));
  set_consent(document, ProviderKind::kGemini, false);
  EXPECT_EQ(document["consent"].dump(),
            R"({"openai":"2026-03-04 10:02:03","ollama":"2026-03-04 10:02:03"})");
  document["consent"]["anthropic"] = 1;
  EXPECT_FALSE(has_consent(document, ProviderKind::kAnthropic));
}

TEST_F(AiSettings, SelectedRooms) {
  Json document = Json::object();
  set_selected_rooms(document, body(R"({"rooms":["b",1,"a","b",null," c "]})"));
  EXPECT_EQ(document["rooms"].dump(), R"(["b","a","b"," c "])");
  Json many = Json::array();
  for (int i = 0; i < 600; ++i) many.push_back(i % 2 == 0 ? Json(std::to_string(i)) : Json(i));
  set_selected_rooms(document, Json{{"rooms", many}});
  EXPECT_EQ(document["rooms"].size(), 300u);
  many = Json::array();
  for (int i = 0; i < 600; ++i) many.push_back(std::to_string(i));
  set_selected_rooms(document, Json{{"rooms", many}});
  ASSERT_EQ(document["rooms"].size(), 500u);
  EXPECT_EQ(document["rooms"][499], "499");
  set_selected_rooms(document, body(R"({"rooms":"a"})"));
  EXPECT_EQ(document["rooms"], Json::array());
}

TEST_F(AiSettings, ChatgptRecordSummaryAndToken) {
  EXPECT_EQ(chatgpt_access_token(data_.path()).error(), "ChatGPT 계정 로그인이 필요합니다.");
  const auto now_seconds = static_cast<std::int64_t>(unix_seconds(now()));
  Json record = {{"client_id", "app_x"},     {"subject", "u1"},
                 {"email", "a@example.com"}, {"host_id", "urn:uuid:x"},
                 {"access_token", "at-1"},   {"expires_at", now_seconds + 1000}};
  ASSERT_TRUE(store_chatgpt_record(data_.path(), record));
  EXPECT_EQ(read_text(data_.path() / "ai" / "chatgpt.dpapi").find("at-1"), std::string::npos);
  EXPECT_EQ(*load_chatgpt_record(data_.path()), record);
  const Json summary = chatgpt_summary(data_.path());
  EXPECT_EQ(summary["connected"], true);
  EXPECT_EQ(summary["email"], "a@example.com");
  EXPECT_EQ(settings_view(data_.path())["chatgpt"]["connected"], true);
  EXPECT_EQ(*chatgpt_access_token(data_.path()), "at-1");

  record["expires_at"] =
      now_seconds + 30;  // inside the 90-second margin, and nothing to renew with
  ASSERT_TRUE(store_chatgpt_record(data_.path(), record));
  EXPECT_EQ(chatgpt_access_token(data_.path()).error(),
            "ChatGPT 로그인이 만료되었습니다. 다시 로그인하세요.");

  // A record that no longer unseals counts as none.
  write_text(data_.path() / "ai" / "chatgpt.dpapi", "00ff");
  EXPECT_EQ(chatgpt_summary(data_.path())["connected"], false);
}

}  // namespace
}  // namespace murmel
