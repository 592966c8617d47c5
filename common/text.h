#pragma once
// UTF-8 text helpers. "Characters" are Unicode scalar values throughout; nothing here ever cuts
// inside a character. Unicode properties and lower-casing come from ICU where it exists (Linux),
// else from tables made from the Unicode data of the same version (common/unicode_tables.h).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace murmel {

// Decodes UTF-8 leniently: each maximal invalid subsequence becomes U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// A URL query or form value: '+' as a space, %XX as its byte (a '%' without two hex digits stays
// as it is), then UTF-8 with invalid sequences as U+FFFD.
std::string form_decode(std::string_view text);

bool is_valid_utf8(std::string_view bytes);

// Drops a leading UTF-8 byte-order mark (EF BB BF).
std::string_view strip_bom(std::string_view bytes);

// When `bytes` begin with a UTF-16 byte-order mark (FF FE little-endian, FE FF big-endian): the
// text after it as UTF-8, unpaired surrogates and a dangling last byte read as U+FFFD. Otherwise
// nullopt.
std::optional<std::string> utf16_with_bom_to_utf8(std::string_view bytes);

// Reads the scalar value at `pos` of valid UTF-8 and advances `pos` past it.
char32_t next_code_point(std::string_view text, std::size_t& pos);
void append_code_point(std::string& out, char32_t cp);

bool is_unicode_white_space(char32_t cp);
// Unicode Alphabetic or Numeric (any numeric type).
bool is_unicode_alnum(char32_t cp);

// Trims Unicode white space at both ends of valid UTF-8.
std::string_view trim_unicode(std::string_view text);
// Trims ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string_view trim_ascii(std::string_view text);

std::size_t count_chars(std::string_view text);
// Columns `text` takes in a terminal: East Asian wide and fullwidth characters take two, every
// other character one.
std::size_t display_width(std::string_view text);
// The first `n` characters of valid UTF-8 (all of it when shorter).
std::string_view take_chars(std::string_view text, std::size_t n);

// Full Unicode lower-casing (root locale), as used for title matching and name keys.
std::string to_lower_unicode(std::string_view text);
std::string to_lower_ascii(std::string_view text);

// The text on one line (CR and LF become spaces), cut to `max_chars` characters with a final "…"
// when longer.
std::string one_line_excerpt(std::string_view text, std::size_t max_chars);

bool ends_with_ascii_ci(std::string_view text, std::string_view suffix);

// The path as UTF-8 text, in the system's own form (`\` separators on Windows). The one way from
// a path to text: a path's narrow string is not UTF-8 on every system.
std::string path_text(const std::filesystem::path& path);

// The path that UTF-8 text names; the one way from text to a path.
std::filesystem::path path_from_text(std::string_view text);

}  // namespace murmel
