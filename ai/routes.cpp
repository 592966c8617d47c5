/*
 * Handles the /api/ai requests: `ai_get` and `ai_post` match the path exactly and hand off to one
 * handler each, and every handler returns an `AiAnswer` with a status and a JSON body. Settings
 * handlers load the stored settings, change a copy and go through `save_and_view`, so a successful
 * change answers with the fresh settings view. Chat and extraction first pass
 * `consented_provider`, which needs an active provider, a resolvable configuration and consent.
 * They then start background jobs that call the model through a `model_call` closure. Jobs are
 * polled under /api/ai/jobs/<id> with a `from` offset and cancelled by posting to
 * /api/ai/jobs/<id>/cancel.
 */
#include "ai/routes.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>

#include "ai/chat.h"
#include "ai/chatgpt_login.h"
#include "ai/extract.h"
#include "ai/jobs.h"
#include "ai/providers.h"
#include "ai/settings.h"
#include "common/number.h"
#include "common/text.h"
#include "graph/rules.h"
#include "graph/store.h"

namespace murmel {
namespace {

constexpr std::string_view kJobsPrefix = "/api/ai/jobs/";
constexpr std::string_view kCancelSuffix = "/cancel";
constexpr std::string_view kNoActiveProvider = "먼저 AI 연결을 설정하세요.";
constexpr std::string_view kChooseProvider = "공급자를 고르세요.";
constexpr std::size_t kReplyChars = 80;

AiAnswer ok(Json body) {
  return AiAnswer{200, std::move(body)};
}

AiAnswer failure(int status, std::string_view text) {
  return AiAnswer{status, error_document(text)};
}

// Uses the steady clock, so a change to the wall clock during a request cannot make the reported
// time negative or jump.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// A job id, or the `from` offset of a poll: an unsigned decimal (a leading '+' allowed). Anything
// else, or a number too large, reads as 0, which is never a job.
std::uint64_t read_id(std::string_view text) {
  return parse_uint(text).value_or(0);
}

// A missing or non-text "provider" gives nullopt, which callers answer with `kChooseProvider`.
std::optional<ProviderKind> body_provider(const Json& body) {
  const auto found = body.find("provider");
  if (found == body.end() || !found->is_string()) return std::nullopt;
  return provider_by_id(found->get_ref<const std::string&>());
}

// Only text values count; a number or null under `name` is treated as absent.
std::optional<std::string> body_text(const Json& body, std::string_view name) {
  const auto found = body.find(name);
  if (found == body.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

Json usage_of(const ChatResult& result) {
  return Json{{"input_tokens", result.input_tokens}, {"output_tokens", result.output_tokens}};
}

// The caller picks the status for a failed save: `update_settings` passes 400, while consent and
// rooms pass 500.
AiAnswer save_and_view(const std::filesystem::path& data_folder, const Json& settings,
                       int save_error_status) {
  if (auto saved = save_ai_settings(data_folder, settings); !saved) {
    return failure(save_error_status, saved.error());
  }
  return ok(settings_view(data_folder));
}

AiAnswer update_settings(const std::filesystem::path& data_folder, const Json& body) {
  Json settings = load_ai_settings(data_folder);
  // The update is applied to the loaded copy only, so a rejected update leaves the stored settings
  // untouched.
  if (auto applied = apply_settings_update(settings, body); !applied)
    return failure(400, applied.error());
  return save_and_view(data_folder, settings, 400);
}

AiAnswer update_consent(const std::filesystem::path& data_folder, const Json& body) {
  const auto kind = body_provider(body);
  if (!kind) return failure(400, kChooseProvider);
  Json settings = load_ai_settings(data_folder);
  const auto accept = body.find("accept");
  // Consent is recorded only when "accept" equals JSON true; a missing field records false.
  set_consent(settings, *kind, accept != body.end() && *accept == true);
  return save_and_view(data_folder, settings, 500);
}

AiAnswer update_rooms(const std::filesystem::path& data_folder, const Json& body) {
  Json settings = load_ai_settings(data_folder);
  set_selected_rooms(settings, body);
  return save_and_view(data_folder, settings, 500);
}

AiAnswer connection_test(const std::filesystem::path& data_folder, const Json& body) {
  const Json settings = load_ai_settings(data_folder);
  auto kind = body_provider(body);
  // A provider named in the body is tested in place of the active one.
  if (!kind) kind = active_provider(settings);
  if (!kind) return failure(400, kChooseProvider);
  auto provider = resolve_provider(settings, *kind);
  if (!provider) return failure(400, provider.error());
  const std::string label(provider_label(*kind));
  const auto start = std::chrono::steady_clock::now();
  // A cancel flag that stays false, so a connection test and a model listing run to the end.
  const std::atomic<bool> never{false};
  auto answer = run_chat(
      data_folder, *provider, connection_test_request(), [](std::string_view) {}, never);
  // A failed test still answers 200 with ok false, so the client gets the error text and the time
  // taken.
  if (!answer) {
    return ok(Json{
        {"ok", false}, {"provider", label}, {"error", answer.error()}, {"ms", elapsed_ms(start)}});
  }
  return ok(Json{{"ok", true},
                 {"provider", label},
                 {"model", provider->model},
                 {"reply", std::string(take_chars(answer->text, kReplyChars))},
                 {"ms", elapsed_ms(start)},
                 {"usage", usage_of(*answer)}});
}

AiAnswer model_list(const std::filesystem::path& data_folder, const Json& body) {
  const auto kind = body_provider(body);
  if (!kind) return failure(400, kChooseProvider);
  const Json settings = load_ai_settings(data_folder);
  const auto key = body_text(body, "key");
  auto resolved = resolve_provider(settings, *kind);
  ProviderConfig provider;
  if (resolved) {
    provider = std::move(*resolved);
  } else {
    // Only these three kinds need a key to list models; for them, going on without a stored
    // configuration requires a key in the body.
    const bool key_kind = *kind == ProviderKind::kAnthropic || *kind == ProviderKind::kOpenai ||
                          *kind == ProviderKind::kGemini;
    if (key_kind && !key) return failure(400, resolved.error());
    // The configuration is built from the stored model and endpoint with an empty key, so only a
    // key from the body or a ChatGPT token can fill it.
    provider = ProviderConfig{*kind, provider_model(settings, *kind),
                              provider_endpoint(settings, *kind), ""};
  }
  if (const auto endpoint = body_text(body, "endpoint")) {
    const std::string trimmed(trim_unicode(*endpoint));
    // The stored key belongs to the origin it was saved for: an address on another host being
    // tried gets only a key sent with it, never the stored one.
    if (!trimmed.empty()) {
      if (address_origin(trimmed) != provider_origin(settings, *kind)) provider.key.clear();
      provider.endpoint = trimmed;
    }
  }
  if (key) {
    const std::string trimmed(trim_unicode(*key));
    // A non-empty key from the body replaces any stored key; it is applied after the endpoint
    // check, so a key sent along with a foreign endpoint is kept.
    if (!trimmed.empty()) provider.key = trimmed;
  }
  // ChatGPT always uses the login's access token, replacing any key from the body or the store;
  // without a login the request fails with 400.
  if (*kind == ProviderKind::kChatgpt) {
    auto token = chatgpt_access_token(data_folder);
    if (!token) return failure(400, token.error());
    provider.key = std::move(*token);
  }
  const std::atomic<bool> never{false};
  auto models = list_models(provider, never);
  // The error text passes through `mask_secret` with the key in use before it is returned to the
  // client.
  if (!models) return ok(Json{{"ok", false}, {"error", mask_secret(models.error(), provider.key)}});
  return ok(Json{{"ok", true}, {"provider", provider_id(*kind)}, {"models", std::move(*models)}});
}

// The active provider resolved and consented to, as chat and extraction need it.
struct ActiveProvider {
  ProviderConfig config;
  Json settings;
};

// The checks run in a fixed order: active provider (400), resolution (400), then consent, whose
// refusal goes back as 409 with the document from `check_consent`.
std::expected<ActiveProvider, AiAnswer> consented_provider(
    const std::filesystem::path& data_folder) {
  Json settings = load_ai_settings(data_folder);
  const auto kind = active_provider(settings);
  if (!kind) return std::unexpected(failure(400, kNoActiveProvider));
  auto provider = resolve_provider(settings, *kind);
  if (!provider) return std::unexpected(failure(400, provider.error()));
  if (auto refusal = check_consent(settings, *kind))
    return std::unexpected(AiAnswer{409, std::move(*refusal)});
  // The settings are returned with the config, so the later planning steps use the same snapshot
  // that passed the checks.
  return ActiveProvider{std::move(*provider), std::move(settings)};
}

AiAnswer start_chat(const std::filesystem::path& data_folder, const Json& body) {
  auto active = consented_provider(data_folder);
  if (!active) return std::move(active.error());
  auto prepared = prepare_chat(data_folder, active->settings, body);
  if (!prepared) return failure(prepared.error().status, prepared.error().error);
  const ProviderConfig& provider = active->config;
  // The provider is captured by value in the `model_call` closure, because the job keeps calling
  // the model after this request returns.
  const JobId job = start_chat_job(std::move(*prepared), provider_label(provider.kind),
                                   provider.model, model_call(data_folder, provider));
  return ok(Json{{"ok", true}, {"job", job}});
}

AiAnswer start_extraction(const std::filesystem::path& data_folder) {
  auto active = consented_provider(data_folder);
  if (!active) return std::move(active.error());
  // Only one extraction runs at a time; a second start returns the running job's id with
  // `already_running`, and this is checked after consent.
  if (const auto running = running_job(kJobExtract)) {
    return ok(Json{{"ok", true}, {"job", *running}, {"already_running", true}});
  }
  // Rule-made people and rooms first, so that the model's findings join them.
  (void)run_graph_rules(data_folder, false);
  auto chunks = plan_extraction(data_folder, active->settings);
  if (!chunks) return failure(400, chunks.error());
  // When there are no new messages to analyse, the answer is ok with a null job and a message, and
  // no job is started.
  if (chunks->empty())
    return ok(Json{{"ok", true}, {"job", nullptr}, {"message", "새로 분석할 메시지가 없습니다."}});
  const ProviderConfig& provider = active->config;
  const JobId job =
      start_extraction_job(data_folder, std::move(*chunks), provider_label(provider.kind),
                           provider.model, model_call(data_folder, provider));
  return ok(Json{{"ok", true}, {"job", job}});
}

AiAnswer graph_rules(const std::filesystem::path& data_folder, const Json& body) {
  const auto force = body.find("force");
  auto result = run_graph_rules(data_folder, force != body.end() && *force == true);
  if (!result) return failure(500, result.error());
  return ok(std::move(*result));
}

AiAnswer graph_reset(const std::filesystem::path& data_folder) {
  auto removed = reset_ai_graph(data_folder);
  if (!removed) return failure(500, removed.error());
  return ok(Json{{"ok", true},
                 {"removed_entities", removed->removed_entities},
                 {"removed_relations", removed->removed_relations}});
}

// Removal errors are ignored, so the answer always reports the account as disconnected.
AiAnswer sign_out(const std::filesystem::path& data_folder) {
  std::error_code ignored;
  std::filesystem::remove(ai_folder(data_folder) / "chatgpt.dpapi", ignored);
  return ok(Json{{"ok", true}, {"connected", false}});
}

// "/api/ai/jobs/<id>/cancel" → the id text; nullopt for any other path.
std::optional<std::string_view> cancel_target(std::string_view path) {
  if (!path.starts_with(kJobsPrefix) || !path.ends_with(kCancelSuffix)) return std::nullopt;
  // Guards the case where the prefix and suffix share a slash: "/api/ai/jobs/cancel" is 19
  // characters, less than 13 + 7, so it gives nullopt instead of an invalid substring.
  // "/api/ai/jobs//cancel" gives an empty id, which reads as 0.
  if (path.size() < kJobsPrefix.size() + kCancelSuffix.size()) return std::nullopt;
  return path.substr(kJobsPrefix.size(), path.size() - kJobsPrefix.size() - kCancelSuffix.size());
}

}  // namespace

// The folder and provider are moved into the closure, so it owns its copies and stays valid after
// the caller's values are gone.
ModelCall model_call(std::filesystem::path data_folder, ProviderConfig provider) {
  return [data_folder = std::move(data_folder), provider = std::move(provider)](
             const ChatRequest& request, const DeltaCallback& on_delta,
             const std::atomic<bool>& cancel) {
    return run_chat(data_folder, provider, request, on_delta, cancel);
  };
}

std::optional<Json> check_consent(const Json& settings, ProviderKind kind) {
  // Local providers and already-consented ones need no refusal document; every other case gets one
  // naming where the text would be sent.
  if (is_local_provider(settings, kind) || has_consent(settings, kind)) return std::nullopt;
  const ProviderInfo& info = provider_info(kind);
  const std::string destination = provider_destination(settings, kind);
  return Json{{"ok", false},
              {"error", "consent_required"},
              {"provider", info.id},
              {"label", info.label},
              {"destination", destination},
              {"message", "고른 방의 대화 원문이 " + destination +
                              "로 전송됩니다. 먼저 안내를 확인하고 동의하세요."}};
}

AiAnswer estimate_extraction(const std::filesystem::path& data_folder) {
  const Json settings = load_ai_settings(data_folder);
  const auto kind = active_provider(settings);
  if (!kind) return failure(400, kNoActiveProvider);
  auto size = measure_extraction(data_folder, settings);
  if (!size) return failure(400, size.error());

  std::optional<double> price_in;
  std::optional<double> price_out;
  // A local provider counts as free, and a remote one gets prices only when both are known;
  // otherwise `cost` stays null and no amount is shown.
  const bool local = is_local_provider(settings, *kind);
  if (local) {
    price_in = 0.0;
    price_out = 0.0;
  } else if (const ProviderPricing pricing = provider_pricing(settings, *kind);
             pricing.in && pricing.out) {
    price_in = pricing.in;
    price_out = pricing.out;
  }

  const std::uint64_t chars = size->chars;
  const std::uint64_t count = size->chunks;
  // ⌈chars ÷ 1.4⌉ in integers: chars × 10 ÷ 14, rounded up.
  const std::uint64_t input_tokens = (chars * 10 + 13) / 14 + 900 * count;
  const std::uint64_t output_tokens = 700 * count;
  Json cost = nullptr;
  if (price_in && price_out) {
    // Prices are per million tokens, hence the division.
    const double usd = (*price_out * static_cast<double>(output_tokens) +
                        *price_in * static_cast<double>(input_tokens)) /
                       1'000'000.0;
    // Rounds to four decimal places, so 0.00123456 dollars is shown as 0.0012.
    cost = std::round(usd * 10'000.0) / 10'000.0;  // half away from zero
  }

  std::string billing;
  // Every provider kind has a case and there is no default, so a new kind would leave `billing`
  // empty.
  switch (*kind) {
    case ProviderKind::kClaudeCli:
    case ProviderKind::kCodexCli:
    case ProviderKind::kChatgpt:
      billing = "구독 사용량에서 차감됩니다(별도 과금 없음, 구독 한도 적용).";
      break;
    case ProviderKind::kOllama:
      // An Ollama server elsewhere may or may not charge: say where the text is processed and
      // show an amount only from prices the user entered.
      if (local) {
        billing = "이 PC에서 처리합니다(비용 없음).";
      } else {
        billing = provider_destination(settings, *kind) +
                  (cost.is_number() ? "에서 처리합니다(입력한 단가로 계산한 추정치)."
                                    : "에서 처리합니다. 단가를 몰라 금액은 표시하지 않습니다.");
      }
      break;
    case ProviderKind::kOpenrouter:
    case ProviderKind::kAnthropic:
    case ProviderKind::kOpenai:
    case ProviderKind::kGemini:
      billing = cost.is_number()
                    ? "API 사용량만큼 과금됩니다(추정치)."
                    : "API 사용량만큼 과금됩니다. 모델 단가를 몰라 금액은 표시하지 않습니다.";
      break;
  }
  return ok(Json{{"rooms", size->rooms},
                 {"messages", size->messages},
                 {"chunks", count},
                 {"chars", chars},
                 {"input_tokens", input_tokens},
                 {"output_tokens", output_tokens},
                 {"cost_usd", cost},
                 {"ok", true},
                 {"provider", provider_label(*kind)},
                 {"model", provider_model(settings, *kind)},
                 {"billing", billing}});
}

AiAnswer ai_get(const std::filesystem::path& data_folder, std::string_view path,
                const QueryPairs& query) {
  if (path == "/api/ai/settings") return ok(settings_view(data_folder));
  if (path == "/api/ai/oauth/status") return ok(chatgpt_summary(data_folder));
  if (path == "/api/ai/graph/estimate") return estimate_extraction(data_folder);
  if (path.starts_with(kJobsPrefix)) {
    // `from` stays 0 when absent, and only the first "from" pair is read.
    std::uint64_t from = 0;
    for (const auto& [name, value] : query) {
      if (name == "from") {
        from = read_id(value);
        break;
      }
    }
    // The rest of the path is the id: "/api/ai/jobs/7" polls job 7, while an unreadable remainder
    // reads as 0 and ends in 404.
    if (auto view = job_view(read_id(path.substr(kJobsPrefix.size())), from))
      return ok(std::move(*view));
    return failure(404, "job_not_found");
  }
  return failure(404, "not_found");
}

AiAnswer ai_post(const std::filesystem::path& data_folder, std::string_view path,
                 const Json& body_in) {
  // A body that is not an object is replaced by an empty object, so every handler can call `find`
  // on it.
  const Json body = body_in.is_object() ? body_in : Json::object();
  if (path == "/api/ai/settings") return update_settings(data_folder, body);
  if (path == "/api/ai/consent") return update_consent(data_folder, body);
  if (path == "/api/ai/rooms") return update_rooms(data_folder, body);
  if (path == "/api/ai/test") return connection_test(data_folder, body);
  if (path == "/api/ai/models") return model_list(data_folder, body);
  if (path == "/api/ai/chat") return start_chat(data_folder, body);
  if (path == "/api/ai/graph/extract") return start_extraction(data_folder);
  if (path == "/api/ai/graph/rules") return graph_rules(data_folder, body);
  if (path == "/api/ai/graph/reset") return graph_reset(data_folder);
  if (path == "/api/ai/oauth/login") {
    auto answer = start_chatgpt_login(data_folder);
    if (!answer) return failure(400, answer.error());
    return ok(std::move(*answer));
  }
  if (path == "/api/ai/oauth/cancel") {
    cancel_chatgpt_login();
    return ok(Json{{"ok", true}});
  }
  if (path == "/api/ai/oauth/logout") return sign_out(data_folder);
  // The answer is ok either way; `cancel_job`'s result, false for id 0 or an unknown job, goes in
  // "ok".
  if (const auto id = cancel_target(path)) return ok(Json{{"ok", cancel_job(read_id(*id))}});
  return failure(404, "not_found");
}

}  // namespace murmel
