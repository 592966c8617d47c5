// Arbitrary bytes through the parsing a request target meets: query pairs with percent-decoding,
// the strict integers of query parameters, and feed cursors. Traps when a result breaks the shape
// the handlers rely on.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "archive/feed.h"
#include "common/text.h"
#include "service/router.h"

namespace {

using namespace murmel;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

bool is_strict_decimal(std::string_view text, bool allow_minus) {
  if (!text.empty() && (text.front() == '+' || (allow_minus && text.front() == '-'))) {
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  QueryPairs pairs = parse_query(input);
  std::size_t ampersands = 0;
  for (char c : input) ampersands += c == '&';
  require(pairs.size() == ampersands + 1);
  for (const auto& [key, value] : pairs) {
    require(is_valid_utf8(key) && is_valid_utf8(value));
    require(query_param(pairs, key).has_value());
  }

  if (auto value = parse_int(input)) {
    require(is_strict_decimal(input, true));
    require(std::to_string(*value) == std::to_string(std::stoll(std::string(input))));
  }
  if (auto value = parse_uint(input)) require(is_strict_decimal(input, false));

  if (auto cursor = parse_cursor(input)) {
    // The printed form reads back as the same cursor.
    require(parse_cursor(format_cursor(*cursor)) == cursor);
  }
  is_valid_consumer(input);
  return 0;
}
