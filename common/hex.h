#pragma once
// Hexadecimal text of bytes: sealed secrets, digests, identifiers and percent-encoding all write
// and read it through these.

#include <optional>
#include <string>
#include <string_view>

namespace murmel {

enum class HexCase { kLower, kUpper };

// The value of a hexadecimal digit (either case), or -1 for any other character.
int hex_digit_value(char c);

// Two hex digits per byte, in the given letter case.
std::string hex_encode(std::string_view bytes, HexCase letters = HexCase::kLower);

// The bytes that `hex` stands for, letters of either case; nullopt for an odd length or any
// character that is not a hex digit.
std::optional<std::string> hex_decode(std::string_view hex);

// Whether every character is one of 0-9 and a-f (true for the empty text).
bool is_lower_hex(std::string_view text);

}  // namespace murmel
