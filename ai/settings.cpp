/*
 * Keeps the provider catalogue and the user's AI settings document, read and written whole from
 * settings.json on every change. Keys are sealed for the current user and stored as hex. A stored
 * key or consent is bound to the origin of the provider's effective address: the stored endpoint,
 * else the catalogue default. has_usable_key and has_consent compare that recorded origin with the
 * current one, so moving a provider's endpoint quietly invalidates both. Route code calls
 * apply_settings_update on a loaded copy and saves only on success. resolve_provider then turns
 * the document into a ready ProviderConfig, and settings_view renders it for the page.
 */
#include "ai/settings.h"

#include <cmath>

#include "ai/chatgpt_login.h"
#include "ai/providers.h"
#include "ai/transport.h"
#include "common/hex.h"
#include "common/loopback.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/file.h"
#include "platform/local_time.h"
#include "platform/secret_store.h"

namespace murmel {
namespace {

// Binds every sealed secret to this program and this use, so a blob sealed elsewhere under the
// same user does not open here.
constexpr std::string_view kSealContext = "murmel-hoard/qy-lock/v07";

// (Failing to seal or unseal is told in the words of the system's own store: platform::seal_texts.)
constexpr std::string_view kSealedMalformed = "저장된 키 형식이 올바르지 않습니다.";
// Returned when the unsealed bytes are not valid UTF-8, so a damaged blob never becomes a key
// string.
constexpr std::string_view kUnsealedNotText = "저장된 키를 읽지 못했습니다.";

// Byte limits, measured after trimming: model names for any provider, and keys.
constexpr std::size_t kMaxModelBytes = 200;
constexpr std::size_t kMaxKeyBytes = 400;
// The tighter limit for model names passed to a command-line tool, applied in is_valid_cli_model.
constexpr std::size_t kMaxCliModelBytes = 80;
// Rooms beyond this count in an update are dropped without an error.
constexpr std::size_t kMaxRooms = 500;

// provider_info indexes this array by the numeric value of ProviderKind, so each row must sit at
// the index of its own kind. Fields follow ProviderInfo's order: kind, id, label, group,
// destination, needs_key, default model, default endpoint, local, has_cli.
const std::array<ProviderInfo, 8> kCatalogue = {{
    {ProviderKind::kClaudeCli, "claude_cli", "Claude 구독 (Claude Code)", "subscription",
     "Anthropic(Claude) 서버", false, "sonnet", "", false, true},
    {ProviderKind::kCodexCli, "codex_cli", "ChatGPT 구독 (Codex CLI)", "subscription",
     "OpenAI 서버", false, "", "", false, true},
    {ProviderKind::kChatgpt, "chatgpt", "ChatGPT 구독 (계정 로그인)", "subscription", "OpenAI 서버",
     false, "gpt-5", "", false, false},
    {ProviderKind::kOpenrouter, "openrouter", "OpenRouter", "openrouter",
     "OpenRouter와 OpenRouter가 고른 모델 제공사 서버", true, "openrouter/auto",
     "https://openrouter.ai/api/v1", false, false},
    {ProviderKind::kAnthropic, "anthropic", "Anthropic API 키", "byok", "Anthropic(Claude) 서버",
     true, "claude-haiku-5-5", "https://api.anthropic.com", false, false},
    {ProviderKind::kOpenai, "openai", "OpenAI API 키", "byok", "OpenAI 서버", true, "gpt-5-mini",
     "https://api.openai.com/v1", false, false},
    {ProviderKind::kGemini, "gemini", "Gemini API 키", "byok", "Google(Gemini) 서버", true,
     "gemini-2.5-flash", "https://generativelanguage.googleapis.com/v1beta", false, false},
    {ProviderKind::kOllama, "ollama", "Ollama (이 PC)", "local", "이 PC의 Ollama (외부 전송 없음)",
     false, "", "http://127.0.0.1:11434", true, false},
}};

// The stored entry of a provider, or nullptr.
const Json* entry_of(const Json& document, ProviderKind kind) {
  const Json* providers = json_member(document, "providers");
  return providers == nullptr ? nullptr : json_member(*providers, provider_id(kind));
}

// The entry to change, created (with `providers`) when missing or not an object.
Json& entry_for_update(Json& document, ProviderKind kind) {
  // Replacing a non-object value discards it. Only this provider's entry is touched, so unknown
  // members elsewhere survive.
  Json& providers = document["providers"];
  if (!providers.is_object()) providers = Json::object();
  Json& entry = providers[std::string(provider_id(kind))];
  if (!entry.is_object()) entry = Json::object();
  return entry;
}

// Walks whole code points, so Unicode spaces such as a no-break space are caught, not only ASCII
// ones.
bool has_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (is_unicode_white_space(next_code_point(text, pos))) return true;
  }
  return false;
}

// A missing or non-finite price goes to the page as null, since JSON has no form for NaN or
// infinity.
Json number_or_null(const std::optional<double>& value) {
  if (value && std::isfinite(*value)) return *value;
  return nullptr;
}

// The address chat text goes to: the stored endpoint, else the catalogue's default.
std::string effective_address(const Json& document, ProviderKind kind) {
  std::string address(trim_unicode(provider_endpoint(document, kind)));
  if (address.empty()) address = provider_info(kind).default_endpoint;
  return address;
}

// The origin a consent or key was recorded for; one recorded without an origin (an older
// version) holds for the default address only.
std::string recorded_origin(const Json* origin, ProviderKind kind) {
  if (origin != nullptr && origin->is_string()) return origin->get<std::string>();
  return address_origin(provider_info(kind).default_endpoint);
}

}  // namespace

const std::array<ProviderInfo, 8>& provider_catalogue() {
  return kCatalogue;
}

const ProviderInfo& provider_info(ProviderKind kind) {
  return kCatalogue[static_cast<std::size_t>(kind)];
}

std::string_view provider_id(ProviderKind kind) {
  return provider_info(kind).id;
}

std::string_view provider_label(ProviderKind kind) {
  return provider_info(kind).label;
}

std::optional<ProviderKind> provider_by_id(std::string_view id) {
  for (const auto& info : kCatalogue) {
    if (info.id == id) return info.kind;
  }
  return std::nullopt;
}

std::filesystem::path ai_folder(const std::filesystem::path& data_folder) {
  return data_folder / "ai";
}

Json load_ai_settings(const std::filesystem::path& data_folder) {
  return platform::read_json_object_file(ai_folder(data_folder) / "settings.json");
}

Status save_ai_settings(const std::filesystem::path& data_folder, const Json& document) {
  const auto folder = ai_folder(data_folder);
  // The folder is created private before the write, since settings.json holds sealed keys and
  // consents.
  MURMEL_RETURN_IF_ERROR(platform::create_private_folders(folder));
  // The temporary file's name is unique to this writer: two requests saving at once must not
  // write into the same temporary file and rename a mix of both.
  return platform::write_file_atomic(folder / "settings.json", dump_pretty(document));
}

Result<std::string> seal_secret(std::string_view text) {
  auto sealed = platform::seal_for_user(text, kSealContext);
  // An empty seal is treated as a failure too. The error carries only the platform's text, never
  // the secret.
  if (!sealed || sealed->empty()) return error(std::string(platform::seal_texts().seal_failed));
  return hex_encode(*sealed);
}

Result<std::string> unseal_secret(std::string_view hex) {
  // Surrounding ASCII whitespace is tolerated, for hand-edited files; anything that is not hex is
  // reported as malformed before unsealing is tried.
  const auto bytes = hex_decode(trim_ascii(hex));
  if (!bytes) return error(std::string(kSealedMalformed));
  auto plain = platform::unseal_for_user(*bytes, kSealContext);
  if (!plain) return error(std::string(platform::seal_texts().unseal_failed));
  if (!is_valid_utf8(*plain)) return error(std::string(kUnsealedNotText));
  return std::move(*plain);
}

std::optional<ProviderKind> active_provider(const Json& document) {
  // Only a text member counts; an unknown id also yields nullopt.
  const Json* active = json_text_member(document, "active");
  if (active == nullptr) return std::nullopt;
  return provider_by_id(active->get_ref<const std::string&>());
}

std::string provider_model(const Json& document, ProviderKind kind) {
  const Json* entry = entry_of(document, kind);
  const Json* model = entry == nullptr ? nullptr : json_text_member(*entry, "model");
  if (model != nullptr) return model->get<std::string>();
  return std::string(provider_info(kind).default_model);
}

std::string provider_endpoint(const Json& document, ProviderKind kind) {
  const Json* entry = entry_of(document, kind);
  const Json* endpoint = entry == nullptr ? nullptr : json_text_member(*entry, "endpoint");
  return endpoint == nullptr ? std::string() : endpoint->get<std::string>();
}

ProviderPricing provider_pricing(const Json& document, ProviderKind kind) {
  ProviderPricing pricing;
  const Json* entry = entry_of(document, kind);
  const Json* stored = entry == nullptr ? nullptr : json_member(*entry, "pricing");
  if (stored == nullptr) return pricing;
  // Each price is taken only when it is a JSON number. The text "1" or null is left unset, which
  // makes the estimate's cost null.
  if (const Json* in = json_member(*stored, "in"); in != nullptr && in->is_number()) {
    pricing.in = in->get<double>();
  }
  if (const Json* out = json_member(*stored, "out"); out != nullptr && out->is_number()) {
    pricing.out = out->get<double>();
  }
  return pricing;
}

std::string address_origin(std::string_view address) {
  const auto endpoint = parse_endpoint(trim_unicode(address));
  // The untrimmed input is returned here, so an unparsable address matches only the same text
  // exactly.
  if (!endpoint) return std::string(address);
  return (endpoint->secure ? "https://" : "http://") + to_lower_ascii(endpoint->host) + ":" +
         std::to_string(endpoint->port);
}

std::string provider_origin(const Json& document, ProviderKind kind) {
  // The command-line and ChatGPT sign-in kinds have no default address. Their empty origin makes
  // has_consent and has_usable_key skip the origin comparison.
  if (provider_info(kind).default_endpoint.empty()) return {};
  return address_origin(effective_address(document, kind));
}

bool is_local_host(std::string_view host) {
  // Only "localhost" is compared without regard to case. "[::1]" must match exactly, and IPv4
  // loopback is left to is_loopback_ipv4.
  return to_lower_ascii(host) == "localhost" || host == "[::1]" || is_loopback_ipv4(host);
}

bool is_local_provider(const Json& document, ProviderKind kind) {
  // Only catalogue rows marked local (Ollama) can be local. An address that does not parse counts
  // as not local, so it needs a consent.
  if (!provider_info(kind).local) return false;
  const auto endpoint = parse_endpoint(effective_address(document, kind));
  return endpoint && is_local_host(endpoint->host);
}

std::string provider_destination(const Json& document, ProviderKind kind) {
  const ProviderInfo& info = provider_info(kind);
  if (!info.local || is_local_provider(document, kind)) return std::string(info.destination);
  const std::string address = effective_address(document, kind);
  const auto endpoint = parse_endpoint(address);
  // An unparsable address is named as typed, since it has no host to show.
  return (endpoint ? endpoint->host : address) + "의 Ollama 서버";
}

bool has_consent(const Json& document, ProviderKind kind) {
  const std::string_view id = provider_id(kind);
  const Json* consent = json_member(document, "consent");
  // The consent value must be text, the recorded time; any other type counts as no consent.
  if (consent == nullptr || json_text_member(*consent, id) == nullptr) return false;
  if (provider_info(kind).default_endpoint.empty()) return true;
  const Json* origins = json_member(document, "consent_origin");
  return recorded_origin(origins == nullptr ? nullptr : json_member(*origins, id), kind) ==
         provider_origin(document, kind);
}

void set_consent(Json& document, ProviderKind kind, bool accepted) {
  // The origin is taken from the document as it stands, so an endpoint change must be applied
  // before the consent is recorded.
  if (!document.is_object()) document = Json::object();
  Json& consent = document["consent"];
  if (!consent.is_object()) consent = Json::object();
  const std::string id(provider_id(kind));
  const bool has_address = !provider_info(kind).default_endpoint.empty();
  if (accepted) {
    consent[id] = platform::local_time_text(now());
    if (has_address) {
      Json& origins = document["consent_origin"];
      if (!origins.is_object()) origins = Json::object();
      // Recorded beside the time so that a later endpoint change can be detected by has_consent.
      origins[id] = provider_origin(document, kind);
    }
  } else {
    // Withdrawal removes both the time and the origin, so a later consent starts clean.
    consent.erase(id);
    if (auto origins = document.find("consent_origin");
        origins != document.end() && origins->is_object()) {
      origins->erase(id);
    }
  }
}

bool has_usable_key(const Json& document, ProviderKind kind) {
  const Json* entry = entry_of(document, kind);
  const Json* sealed = entry == nullptr ? nullptr : json_text_member(*entry, "key_sealed");
  // An empty key_sealed counts as no key.
  if (sealed == nullptr || sealed->get_ref<const std::string&>().empty()) return false;
  if (provider_info(kind).default_endpoint.empty()) return true;
  return recorded_origin(json_member(*entry, "key_origin"), kind) ==
         provider_origin(document, kind);
}

// The key is unsealed only when has_usable_key holds; otherwise config.key stays empty. A key
// provider then fails with the other-address or missing-key error. Ollama, which needs no key,
// simply goes without. An unseal failure ends the call with the unsealing text.
Result<ProviderConfig> resolve_provider(const Json& document, ProviderKind kind) {
  ProviderConfig config;
  config.kind = kind;
  const Json* entry = entry_of(document, kind);
  const Json* sealed = entry == nullptr ? nullptr : json_text_member(*entry, "key_sealed");
  if (has_usable_key(document, kind)) {
    MURMEL_ASSIGN_OR_RETURN(config.key, unseal_secret(sealed->get_ref<const std::string&>()));
  } else if (sealed != nullptr && !sealed->get_ref<const std::string&>().empty() &&
             provider_info(kind).needs_key) {
    // Saved for another host: sending it here could hand it to whoever answers there.
    return error(std::string(provider_label(kind)) +
                 ": 저장된 키는 다른 주소용입니다. 이 주소에 쓸 키를 다시 입력하세요.");
  }
  if (provider_info(kind).needs_key && config.key.empty()) {
    return error(std::string(provider_label(kind)) + " 키를 먼저 저장하세요.");
  }
  config.model = provider_model(document, kind);
  // The stored endpoint text, possibly empty; the catalogue default is not filled in here.
  config.endpoint = provider_endpoint(document, kind);
  return config;
}

Status apply_settings_update(Json& document, const Json& body) {
  static const Json kEmpty = Json::object();
  // A body that is not an object reads as empty and so fails with the unknown-provider error.
  const Json& update = body.is_object() ? body : kEmpty;
  const Json* provider = json_text_member(update, "provider");
  const auto kind =
      provider == nullptr ? std::nullopt : provider_by_id(provider->get_ref<const std::string&>());
  if (!kind) return error("알 수 없는 공급자입니다.");

  // Changes go to a copy, so that an error leaves the caller's document as it was.
  Json changed = document.is_object() ? document : Json::object();
  // Taken before any change, so a move to another origin can be detected after the endpoint is
  // applied.
  const std::string origin_before = provider_origin(changed, *kind);
  Json& entry = entry_for_update(changed, *kind);

  if (const Json* model = json_text_member(update, "model")) {
    const std::string trimmed(trim_unicode(model->get_ref<const std::string&>()));
    // CR and LF are refused because the model name goes out in requests and tool arguments.
    if (trimmed.size() > kMaxModelBytes || trimmed.find_first_of("\r\n") != std::string::npos) {
      return error("모델 이름이 올바르지 않습니다.");
    }
    // Command-line providers get the stricter character set, since the name becomes a process
    // argument.
    if (provider_info(*kind).has_cli && !is_valid_cli_model(trimmed)) {
      return error("모델 이름에는 영문·숫자·-._:/ 만 쓸 수 있습니다.");
    }
    entry["model"] = trimmed;
  }
  if (const Json* endpoint = json_text_member(update, "endpoint")) {
    std::string trimmed(trim_unicode(endpoint->get_ref<const std::string&>()));
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    if (!trimmed.empty()) MURMEL_RETURN_IF_ERROR(parse_endpoint(trimmed));
    entry["endpoint"] = trimmed;
  }
  if (const Json* pricing = json_member(update, "pricing");
      pricing != nullptr && pricing->is_object()) {
    const Json* in = json_member(*pricing, "in");
    const Json* out = json_member(*pricing, "out");
    // The prices are stored as given, of any JSON type, with a missing one stored as null;
    // provider_pricing later keeps only numbers.
    entry["pricing"] = Json{{"in", in != nullptr ? *in : Json(nullptr)},
                            {"out", out != nullptr ? *out : Json(nullptr)}};
  }
  // Only the JSON value true clears the key. This runs before the key step, so a body with both
  // clear_key and a new key ends with the new key.
  if (const Json* clear = json_member(update, "clear_key"); clear != nullptr && *clear == true) {
    entry.erase("key_sealed");
    entry.erase("key_origin");
  }
  if (const Json* key = json_text_member(update, "key")) {
    const std::string_view trimmed = trim_unicode(key->get_ref<const std::string&>());
    // A key that trims to empty leaves any stored key untouched.
    if (!trimmed.empty()) {
      if (trimmed.size() > kMaxKeyBytes || has_white_space(trimmed)) {
        return error("API 키 형식이 올바르지 않습니다.");
      }
      MURMEL_ASSIGN_OR_RETURN(std::string sealed, seal_secret(trimmed));
      entry["key_sealed"] = std::move(sealed);
      // The address in effect after this update, since a body may carry the endpoint and the key
      // together.
      if (const std::string origin = provider_origin(changed, *kind); !origin.empty()) {
        entry["key_origin"] = origin;
      }
    }
  }
  // Last: adding members to the document may move `entry`.
  if (const Json* activate = json_member(update, "activate");
      activate == nullptr || *activate != false) {
    changed["active"] = provider_id(*kind);
  }
  // A consent covers the host it was given for, not whatever host is typed in later.
  if (const Json* consent = json_member(changed, "consent");
      consent != nullptr && json_member(*consent, provider_id(*kind)) != nullptr &&
      provider_origin(changed, *kind) != origin_before) {
    set_consent(changed, *kind, false);
  }
  // The caller's document changes only here, after every check has passed.
  document = std::move(changed);
  return {};
}

void set_selected_rooms(Json& document, const Json& body) {
  Json rooms = Json::array();
  if (const Json* given = json_member(body, "rooms"); given != nullptr && given->is_array()) {
    for (const Json& room : *given) {
      // The cap counts the rooms kept, so non-text elements do not use up the 500.
      if (rooms.size() >= kMaxRooms) break;
      if (room.is_string()) rooms.push_back(room);
    }
  }
  if (!document.is_object()) document = Json::object();
  // A body without a `rooms` array clears the selection.
  document["rooms"] = std::move(rooms);
}

Json settings_view(const std::filesystem::path& data_folder) {
  // Read fresh from disk on each call, matching the no-cache rule; nothing here writes.
  const Json document = load_ai_settings(data_folder);
  Json view = Json::object();
  const auto active = active_provider(document);
  view["active"] = active ? Json(provider_id(*active)) : Json(nullptr);
  Json providers = Json::array();
  for (const auto& info : kCatalogue) {
    const ProviderPricing pricing = provider_pricing(document, info.kind);
    Json item = Json::object();
    item["id"] = info.id;
    item["label"] = info.label;
    item["group"] = info.group;
    item["destination"] = provider_destination(document, info.kind);
    item["needs_key"] = info.needs_key;
    // A key saved for another address counts as none: the page asks for it again.
    item["has_key"] = has_usable_key(document, info.kind);
    item["local"] = is_local_provider(document, info.kind);
    item["model"] = provider_model(document, info.kind);
    item["endpoint"] = provider_endpoint(document, info.kind);
    item["default_endpoint"] = info.default_endpoint;
    item["consented"] = has_consent(document, info.kind);
    item["pricing"] =
        Json{{"in", number_or_null(pricing.in)}, {"out", number_or_null(pricing.out)}};
    // Only command-line kinds report whether their tool was found; the others send null.
    item["installed"] = info.has_cli ? Json(find_cli(info.kind).has_value()) : Json(nullptr);
    providers.push_back(std::move(item));
  }
  view["providers"] = std::move(providers);
  Json rooms = Json::array();
  if (const Json* stored = json_member(document, "rooms");
      stored != nullptr && stored->is_array()) {
    for (const Json& room : *stored) {
      // Non-text rooms are left out of the view but stay in the file until the next selection.
      if (room.is_string()) rooms.push_back(room);
    }
  }
  view["rooms"] = std::move(rooms);
  view["ok"] = true;
  view["chatgpt"] = chatgpt_summary(data_folder);
  // What keeps the keys here, for the page's sentence about where they are stored.
  view["sealing"] = platform::seal_texts().keeps_keys;
  return view;
}

bool is_valid_cli_model(std::string_view model) {
  // A leading '-' is refused so the name cannot be taken as an option.
  if (model.size() > kMaxCliModelBytes || model.starts_with('-')) return false;
  for (char c : model) {
    // Checked byte by byte against ASCII ranges, so any byte of a multi-byte UTF-8 character is
    // refused.
    const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                         (c >= 'A' && c <= 'Z') ||
                         std::string_view("-._:/[]").find(c) != std::string_view::npos;
    if (!allowed) return false;
  }
  return true;
}

}  // namespace murmel
