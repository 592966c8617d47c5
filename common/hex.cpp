/*
 * Converts between bytes and hexadecimal text. hex_encode writes two digits per byte from a lower-
 * or upper-case table. hex_decode reads the text in pairs through hex_digit_value, which also lets
 * it accept letters of either case. is_lower_hex checks the stricter lower-case-only form.
 */
#include "common/hex.h"

#include "common/text.h"

namespace murmel {

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hex_encode(std::string_view bytes, HexCase letters) {
  static constexpr char kLowerDigits[] = "0123456789abcdef";
  static constexpr char kUpperDigits[] = "0123456789ABCDEF";
  const char* digits = letters == HexCase::kUpper ? kUpperDigits : kLowerDigits;
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    hex.push_back(digits[byte >> 4]);
    hex.push_back(digits[byte & 0x0F]);
  }
  return hex;
}

std::optional<std::string> hex_decode(std::string_view hex) {
  // Odd lengths are refused up front, so hex[i + 1] below always exists.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_digit_value(hex[i]);
    const int low = hex_digit_value(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // For example, "7f" gives 7 * 16 + 15 = 127.
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

bool is_lower_hex(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // The empty text reaches this line without any check failing, so it counts as lower hex.
  return true;
}

}  // namespace murmel
