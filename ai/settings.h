#pragma once
// The provider catalogue, the user's AI settings and the sealing of stored secrets.
//
// Files in the `ai` folder of the data folder:
//   settings.json   the settings document, pretty-printed:
//     {"active": <provider id>,
//      "providers": {<id>: {"model": text, "endpoint": text, "key_sealed": hex text,
//                           "key_origin": origin, "pricing": {"in": <any>, "out": <any>}}},
//      "consent": {<id>: "YYYY-MM-DD HH:MM:SS" (local time)},
//      "consent_origin": {<id>: origin},
//      "rooms": [<room slug>, ...]}
//     Every member is optional; members this program does not know survive every change.
//     A consent and a key hold only for the origin (scheme, host and port) of the address they
//     were given for, so that neither follows a provider to a host typed in later. A consent or
//     key without a recorded origin (stored by an older version) holds for the default address.
//   chatgpt.dpapi   the sealed ChatGPT sign-in record (see ai/chatgpt_login.h)
//   cli-workdir/    the empty working folder of the agent command-line tools
//
// A sealed secret is lower-case hex of the platform seal (platform/secret_store.h) of the text's
// UTF-8 bytes, bound to one fixed context text: it opens only for the same user on the same
// machine.
//
// There is no in-memory copy: every change loads the document, edits it and saves it whole.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ai/provider.h"
#include "common/json.h"
#include "common/result.h"

namespace murmel {

// One row of the fixed catalogue.
struct ProviderInfo {
  ProviderKind kind;
  std::string_view id;           // the key in settings.json and in every JSON body and answer
  std::string_view label;        // shown to the user; also names the key in messages
  std::string_view group;        // "subscription", "openrouter", "byok" or "local"
  std::string_view destination;  // where chat text goes
  bool needs_key;
  std::string_view default_model;     // may be empty
  std::string_view default_endpoint;  // empty for the kinds that have no address
  bool local;    // runs on this PC while its address is a loopback one (see is_local_provider)
  bool has_cli;  // runs a command-line tool found on this PC
};

// The eight providers in catalogue order.
const std::array<ProviderInfo, 8>& provider_catalogue();
const ProviderInfo& provider_info(ProviderKind kind);
std::string_view provider_id(ProviderKind kind);
std::string_view provider_label(ProviderKind kind);

// Exact, case-sensitive match of the eight ids.
std::optional<ProviderKind> provider_by_id(std::string_view id);

// The `ai` folder of `data_folder` (not created here).
std::filesystem::path ai_folder(const std::filesystem::path& data_folder);

// settings.json as an object; missing, unreadable, invalid or non-object reads as {}.
Json load_ai_settings(const std::filesystem::path& data_folder);

// Writes the document atomically (a reader sees the old or the new file, never a mix), creating
// the folder first; the file is private to this user. The error is the system's message.
Status save_ai_settings(const std::filesystem::path& data_folder, const Json& document);

// The sealed form of `text` (lower-case hex). Never includes the text in an error; a failure is
// platform::seal_texts().seal_failed.
Result<std::string> seal_secret(std::string_view text);
// The text that seal_secret sealed. Errors: "저장된 키 형식이 올바르지 않습니다." (not hex),
// platform::seal_texts().unseal_failed (another user or machine, damaged; POSIX: "저장된 키를 이
// 사용자 계정에서 풀지 못했습니다. 키를 다시 입력하세요.", Windows: "… 이 Windows 계정에서 …"),
// "저장된 키를 읽지 못했습니다." (not UTF-8).
Result<std::string> unseal_secret(std::string_view hex);

// `active` when it is text naming a provider.
std::optional<ProviderKind> active_provider(const Json& document);
// The entry's `model` when it is text (also when empty), else the catalogue's default.
std::string provider_model(const Json& document, ProviderKind kind);
// The entry's `endpoint` when it is text, else empty.
std::string provider_endpoint(const Json& document, ProviderKind kind);

// USD per million tokens; each present only when stored as a JSON number.
struct ProviderPricing {
  std::optional<double> in;
  std::optional<double> out;
};
ProviderPricing provider_pricing(const Json& document, ProviderKind kind);

// "scheme://host:port" of an http(s) address: host in lower case, the port always written (the
// scheme's default when the address has none). An address that does not parse is its own origin.
std::string address_origin(std::string_view address);
// The origin of the provider's address (its stored endpoint, else the catalogue's default); empty
// for the kinds that have no address.
std::string provider_origin(const Json& document, ProviderKind kind);

// A host that is this PC in the broad sense: "localhost" in any case, any 127.x.y.z, or "[::1]".
// Wider than the transport's exact loopback check, which decides where clear-text http may go.
bool is_local_host(std::string_view host);
// Whether chat text stays on this PC: Ollama at a loopback address. Ollama elsewhere is a network
// provider like the others.
bool is_local_provider(const Json& document, ProviderKind kind);
// Where chat text goes: the catalogue's text, or for Ollama elsewhere "<host>의 Ollama 서버".
std::string provider_destination(const Json& document, ProviderKind kind);

// Whether the user's consent to send chat text to this provider is recorded for its current
// origin.
bool has_consent(const Json& document, ProviderKind kind);
// Records the consent with the local time (YYYY-MM-DD HH:MM:SS) and the current origin, or
// removes it.
void set_consent(Json& document, ProviderKind kind, bool accepted);

// Whether a key is stored that may be sent to the provider's current origin.
bool has_usable_key(const Json& document, ProviderKind kind);

// The provider ready to call: model, endpoint and the unsealed key. A key saved for another origin
// is never unsealed: a key provider then fails with "<key name>: 저장된 키는 다른 주소용입니다.
// 이 주소에 쓸 키를 다시 입력하세요.", Ollama goes without a key. Other errors: the unsealing
// texts, or "<key name> 키를 먼저 저장하세요." when a key provider has no key.
Result<ProviderConfig> resolve_provider(const Json& document, ProviderKind kind);

// Applies the body of a settings update to `document`. An endpoint that moves the provider to
// another origin withdraws its consent; a key is bound to the origin in effect after the update.
// On error `document` is left unchanged; the caller saves only on success.
Status apply_settings_update(Json& document, const Json& body);

// Stores the body's `rooms` (its text elements, at most 500) as the selection.
void set_selected_rooms(Json& document, const Json& body);

// The settings screen's document: active, providers (catalogue order), rooms, ok, chatgpt, and
// sealing (what keeps the keys on this system: platform::seal_texts().keeps_keys).
Json settings_view(const std::filesystem::path& data_folder);

// At most 80 bytes of ASCII letters, digits and `-._:/[]` (the empty text included), not beginning
// with `-` (it would read as an option): what may be passed to a command-line tool as its model.
bool is_valid_cli_model(std::string_view model);

}  // namespace murmel
