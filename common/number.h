#pragma once
// Strict decimal integers as query parameters, options and cursors write them: an optional single
// sign, then ASCII digits and nothing else. Overflow, an empty text, a lone sign, spaces or any
// other character give nullopt.

#include <cstdint>
#include <optional>
#include <string_view>

namespace murmel {

std::optional<std::int64_t> parse_int(std::string_view text);
// The same, with `-` not allowed.
std::optional<std::uint64_t> parse_uint(std::string_view text);

}  // namespace murmel
