#include "ai/chatgpt_login.h"

#include <cmath>

#include "ai/settings.h"
#include "common/time.h"
#include "platform/file.h"

namespace murmel {
namespace {

constexpr std::string_view kRecordFile = "chatgpt.dpapi";
// An access token this close to its expiry is not handed out: the call could outlive it.
constexpr std::int64_t kExpiryMarginSeconds = 90;

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

bool is_text(const Json* value) {
  return value != nullptr && value->is_string();
}

}  // namespace

std::optional<Json> load_chatgpt_record(const std::filesystem::path& data_folder) {
  auto sealed = platform::read_file(ai_folder(data_folder) / kRecordFile);
  if (!sealed) return std::nullopt;
  auto text = unseal_secret(*sealed);
  if (!text) return std::nullopt;
  return parse_json(*text);
}

Status store_chatgpt_record(const std::filesystem::path& data_folder, const Json& record) {
  MURMEL_ASSIGN_OR_RETURN(std::string sealed, seal_secret(dump_compact(record)));
  const auto folder = ai_folder(data_folder);
  MURMEL_RETURN_IF_ERROR(platform::create_private_folders(folder));
  return platform::write_file_atomic(folder / kRecordFile, sealed);
}

Json chatgpt_summary(const std::filesystem::path& data_folder) {
  const auto record = load_chatgpt_record(data_folder);
  const Json* email = record ? member(*record, "email") : nullptr;
  Json summary = Json::object();
  summary["connected"] = record && (is_text(member(*record, "refresh_token")) ||
                                    is_text(member(*record, "access_token")));
  summary["email"] = is_text(email) ? *email : Json(nullptr);
  // No sign-in has been started in this process.
  summary["login"] = Json{{"status", "idle"}};
  return summary;
}

Result<std::string> chatgpt_access_token(const std::filesystem::path& data_folder) {
  const auto record = load_chatgpt_record(data_folder);
  if (!record) return error("ChatGPT 계정 로그인이 필요합니다.");
  const Json* expires = member(*record, "expires_at");
  const Json* token = member(*record, "access_token");
  if (expires != nullptr && expires->is_number_integer() && is_text(token)) {
    const bool non_negative = expires->is_number_unsigned() || expires->get<std::int64_t>() >= 0;
    const auto now_seconds = static_cast<std::int64_t>(std::floor(unix_seconds(now())));
    if (non_negative &&
        static_cast<double>(now_seconds + kExpiryMarginSeconds) < expires->get<double>()) {
      return token->get<std::string>();
    }
  }
  // Renewing with the refresh token belongs to the sign-in flow; until then an expired token
  // means signing in again.
  return error("ChatGPT 로그인이 만료되었습니다. 다시 로그인하세요.");
}

}  // namespace murmel
