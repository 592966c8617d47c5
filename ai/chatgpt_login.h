#pragma once
// The ChatGPT account sign-in record and what the rest of the program asks of it.
//
// The record is a JSON object kept only sealed (seal_secret) in `chatgpt.dpapi` in the `ai`
// folder: client_id, subject, email, host_id, access_token, expires_at (Unix seconds),
// refresh_token (optional), id_token (optional).

#include <filesystem>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace murmel {

// The stored record; nullopt when the file is missing, cannot be unsealed or is not JSON. Any JSON
// value counts: callers treat a non-object like an object without members.
std::optional<Json> load_chatgpt_record(const std::filesystem::path& data_folder);

// Seals the record and replaces `chatgpt.dpapi` atomically.
Status store_chatgpt_record(const std::filesystem::path& data_folder, const Json& record);

// {"connected": bool, "email": text or null, "login": {"status": ...}}: connected when a record
// holds a refresh or an access token (its expiry is not looked at).
Json chatgpt_summary(const std::filesystem::path& data_folder);

// The access token for a model call, when one is stored and has more than 90 seconds left.
// Errors: "ChatGPT 계정 로그인이 필요합니다." (no record), "ChatGPT 로그인이 만료되었습니다. 다시
// 로그인하세요." (expired).
Result<std::string> chatgpt_access_token(const std::filesystem::path& data_folder);

}  // namespace murmel
