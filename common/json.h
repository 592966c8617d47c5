#pragma once
// One JSON type for the whole code base: member order is part of every document format.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace murmel {

using Json = nlohmann::ordered_json;

// Deeper nesting of arrays and objects is refused by parse_json; no document of ours comes near.
inline constexpr int kMaxJsonDepth = 512;

// Parses without throwing; nullopt when `text` is not one valid JSON value, or nests deeper than
// kMaxJsonDepth.
std::optional<Json> parse_json(std::string_view text);

// Compact form for HTTP bodies; invalid UTF-8 inside strings is replaced, never thrown.
std::string dump_compact(const Json& value);

// Two-space indented form for files and printed output, UTF-8 written as is.
std::string dump_pretty(const Json& value);

// {"ok": false, "error": error[, "hint": hint]}: the start of every failure document. `error` is
// a short snake_case code or a Korean sentence shown as it stands. Member order is part of each
// document's format, so a document with more members (the empty list a reader expects, the key
// it asked for) appends them to this one after the error.
Json error_document(std::string_view error, std::optional<std::string_view> hint = std::nullopt);

// The member `key` of an object; nullptr when `value` is not an object or has no such member.
const Json* json_member(const Json& value, std::string_view key);
// The same, only when that member is text.
const Json* json_text_member(const Json& value, std::string_view key);

// Why parse_json refuses `text`, in the parser's words without its exception identifier, e.g.
// "parse error at line 1, column 3: syntax error ...".
std::string json_parse_error(std::string_view text);

}  // namespace murmel
