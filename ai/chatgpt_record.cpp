#include "ai/chatgpt_record.h"

#include <algorithm>

#include "ai/oauth_coding.h"
#include "ai/settings.h"
#include "ai/sign_in_values.h"
#include "common/hex.h"
#include "platform/file.h"

namespace murmel {
namespace {

using sign_in::is_text;
using sign_in::non_negative_integer;
using sign_in::text_of;

constexpr std::string_view kRecordFile = "chatgpt.dpapi";
constexpr std::string_view kHostIdFile = "host-id.txt";
constexpr std::string_view kDirectUseScope = "chatgpt.tokens.use.direct";
constexpr std::int64_t kMaxTokenLifetime = 86'400;
constexpr std::int64_t kDefaultTokenLifetime = 3'600;

}  // namespace

Result<std::string> read_host_id(const std::filesystem::path& data_folder) {
  const auto folder = ai_folder(data_folder);
  (void)platform::create_private_folders(folder);
  const auto path = folder / kHostIdFile;
  if (auto text = platform::read_file(path);
      text && text->size() == 45 && text->starts_with("urn:uuid:")) {
    return *text;
  }
  unsigned char bytes[16];
  MURMEL_RETURN_IF_ERROR(random_bytes(bytes));
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  const std::string hex =
      hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  const std::string id = "urn:uuid:" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" +
                         hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" + hex.substr(20);
  MURMEL_RETURN_IF_ERROR(platform::write_file_atomic(path, id));
  return id;
}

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

Status apply_token_answer(Json& record, const Json& answer, std::int64_t now_seconds) {
  const std::string access = text_of(json_member(answer, "access_token"));
  if (access.empty()) return error("액세스 토큰이 없습니다.");
  if (const Json* scope = json_member(answer, "scope"); is_text(scope)) {
    bool found = false;
    std::string_view words = scope->get_ref<const std::string&>();
    while (!words.empty() && !found) {
      const auto start = words.find_first_not_of(" \t\r\n");
      if (start == std::string_view::npos) break;
      words.remove_prefix(start);
      const auto end = words.find_first_of(" \t\r\n");
      found = words.substr(0, end) == kDirectUseScope;
      words = end == std::string_view::npos ? std::string_view() : words.substr(end);
    }
    if (!found) return error("이 계정이 Murmel의 ChatGPT 구독 사용을 허용하지 않았습니다.");
  }
  record["access_token"] = access;
  const auto expires_in = non_negative_integer(json_member(answer, "expires_in"));
  record["expires_at"] =
      now_seconds + (expires_in ? std::min(*expires_in, kMaxTokenLifetime) : kDefaultTokenLifetime);
  if (const std::string refresh = text_of(json_member(answer, "refresh_token")); !refresh.empty()) {
    record["refresh_token"] = refresh;
  }
  if (const Json* id_token = json_member(answer, "id_token"); is_text(id_token))
    record["id_token"] = *id_token;
  return {};
}

}  // namespace murmel
