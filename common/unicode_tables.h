#pragma once
// Unicode properties, lower-casing and UTF-8 coding from tables the build generates out of the
// Unicode character database (scripts/unicode-tables.py). They answer exactly as ICU of the same
// Unicode version does, for builds that have no ICU.

#include <cstddef>
#include <string>
#include <string_view>

namespace murmel::unicode_tables {

// The Unicode version the tables come from.
std::string_view unicode_version();

bool is_white_space(char32_t cp);
// Alphabetic, or any Numeric_Type other than None.
bool is_alnum(char32_t cp);
// East_Asian_Width Wide or Fullwidth (unassigned code points in the CJK ideograph blocks and in
// planes 2 and 3 included).
bool is_wide(char32_t cp);

// Full lower-casing in the root locale: SpecialCasing's unconditional mappings and capital sigma
// as final sigma at the end of a word. Each ill-formed UTF-8 sequence becomes U+FFFD.
std::string to_lower(std::string_view utf8);

// What next_utf8 gives for an ill-formed sequence.
inline constexpr char32_t kIllFormed = 0xFFFFFFFF;

// Reads the character at `pos` (< text.size()) and advances `pos` past it. For an ill-formed
// sequence it returns kIllFormed and advances past its maximal subpart: the longest prefix of a
// well-formed sequence, or the one byte that starts none.
char32_t next_utf8(std::string_view text, std::size_t& pos);

// Appends `cp` as UTF-8. A surrogate or a value past U+10FFFF appends nothing and returns false.
bool append_utf8(std::string& out, char32_t cp);

}  // namespace murmel::unicode_tables
