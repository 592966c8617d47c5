#include "common/json.h"

namespace murmel {

namespace {

// Whether arrays and objects nest more than `limit` deep, counting brackets outside strings.
bool nests_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

std::optional<Json> parse_json(std::string_view text) {
  // The library copies a growing object's members recursively, so deep enough nesting from
  // outside (a request body, an MCP line) would exhaust the stack.
  if (nests_deeper_than(text, kMaxJsonDepth)) return std::nullopt;
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

Json error_document(std::string_view error, std::optional<std::string_view> hint) {
  Json document{{"ok", false}, {"error", error}};
  if (hint) document["hint"] = *hint;
  return document;
}

}  // namespace murmel
