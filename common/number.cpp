/*
 * Strict sign-then-digits parsing shared by parse_int and parse_uint: the text's form is checked
 * by hand first, then std::from_chars converts it and reports overflow.
 */
#include "common/number.h"

#include <algorithm>
#include <charconv>
#include <string>

namespace murmel {
namespace {

template <typename T>
std::optional<T> parse_decimal(std::string_view text, bool allow_minus) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    if (negative && !allow_minus) return std::nullopt;
    text.remove_prefix(1);
  }
  // At least one digit and only digits must follow the sign, so "+", "-" and "1 2" end here.
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // std::from_chars accepts '-' but not '+', so only a minus is put back; "-9223372036854775808"
  // fits int64, while one more gives result_out_of_range.
  std::string digits = negative ? "-" + std::string(text) : std::string(text);
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::int64_t> parse_int(std::string_view text) {
  return parse_decimal<std::int64_t>(text, true);
}

std::optional<std::uint64_t> parse_uint(std::string_view text) {
  return parse_decimal<std::uint64_t>(text, false);
}

}  // namespace murmel
