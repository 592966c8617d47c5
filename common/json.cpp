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

const Json* json_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const Json* json_text_member(const Json& value, std::string_view key) {
  const Json* found = json_member(value, key);
  return found != nullptr && found->is_string() ? found : nullptr;
}

namespace {

// Records the parser's description of the first error; the value itself is not built.
class ParseErrorRecorder : public nlohmann::json_sax<Json> {
 public:
  std::string message;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const Json::exception& e) override {
    message = e.what();
    // "[json.exception.parse_error.101] parse error at ...": the bracketed identifier means
    // nothing to the user.
    if (message.starts_with('[')) {
      if (auto end = message.find("] "); end != std::string::npos) message.erase(0, end + 2);
    }
    return false;
  }
};

}  // namespace

std::string json_parse_error(std::string_view text) {
  ParseErrorRecorder recorder;
  (void)Json::sax_parse(text.begin(), text.end(), &recorder);
  // Text the parser accepts but parse_json refuses nests too deep for us.
  if (recorder.message.empty()) return "nesting deeper than " + std::to_string(kMaxJsonDepth);
  return recorder.message;
}

}  // namespace murmel
