#include "common/json.h"

#include "common/file.h"

namespace murmel {

std::optional<Json> parse_json(std::string_view text) {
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

Json read_json_object_file(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes) return Json::object();
  auto value = parse_json(*bytes);
  if (!value || !value->is_object()) return Json::object();
  return std::move(*value);
}

}  // namespace murmel
