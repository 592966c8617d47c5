#pragma once
// What a ChatGPT sign-in keeps: the sealed record and this PC's host identifier, both in the `ai`
// folder.
//
// The record is a JSON object kept only sealed (seal_secret) in `chatgpt.dpapi`, members in the
// order a sign-in writes them: client_id (the app registration the authorization server issued),
// subject (the ID token's sub), email (or null), host_id, access_token, expires_at (Unix seconds),
// refresh_token (optional), id_token (optional).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace murmel {

// This PC's identifier for the sign-in: `host-id.txt` in the `ai` folder when it holds exactly 45
// bytes beginning with "urn:uuid:", else a new "urn:uuid:<version-4 UUID>" written there.
Result<std::string> read_host_id(const std::filesystem::path& data_folder);

// The stored record; nullopt when the file is missing, cannot be unsealed or is not JSON. Any JSON
// value counts: callers treat a non-object like an object without members.
std::optional<Json> load_chatgpt_record(const std::filesystem::path& data_folder);

// Seals the record and replaces `chatgpt.dpapi` atomically.
Status store_chatgpt_record(const std::filesystem::path& data_folder, const Json& record);

// Takes a token endpoint's answer into the record: access token (required), the direct-use scope
// when a scope is given, expires_at = now + expires_in (at most a day; an hour when absent),
// refresh and ID tokens when given.
Status apply_token_answer(Json& record, const Json& answer, std::int64_t now_seconds);

}  // namespace murmel
