/*
 * Turns raw bytes into UTF-8 and answers per-character questions about it. All decoding goes
 * through read_utf8, backed by ICU's U8_NEXT when ICU headers exist and by the generated tables
 * otherwise. It returns kIllFormed after skipping an ill-formed sequence's maximal subpart, which
 * callers either replace with U+FFFD or reject. Property, width and lower-case queries pick ICU or
 * the tables by the same MURMEL_TEXT_ICU switch.
 */
#include "common/text.h"

// Builds with ICU take Unicode from it; the others (Windows) from tables generated out of the same
// Unicode version, which answer alike.
#if __has_include(<unicode/uchar.h>)
#define MURMEL_TEXT_ICU 1
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#else
#define MURMEL_TEXT_ICU 0
#endif

#include <algorithm>

#include "common/hex.h"
#include "common/unicode_tables.h"

namespace murmel {
namespace {

// Reads the character at `pos` and advances past it, or past the maximal subpart of an ill-formed
// sequence, returning unicode_tables::kIllFormed for it.
char32_t read_utf8(std::string_view text, std::size_t& pos) {
#if MURMEL_TEXT_ICU
  // U8_NEXT works on int32 offsets and signals an ill-formed sequence with a negative c, which is
  // mapped to kIllFormed.
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = static_cast<int32_t>(pos);
  UChar32 c;
  U8_NEXT(s, i, static_cast<int32_t>(text.size()), c);
  pos = static_cast<std::size_t>(i);
  return c < 0 ? unicode_tables::kIllFormed : static_cast<char32_t>(c);
#else
  return unicode_tables::next_utf8(text, pos);
#endif
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Plain ASCII runs are the common case; copy them without decoding.
    std::size_t start = i;
    while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
    out.append(bytes.substr(start, i - start));
    if (i >= bytes.size()) break;
    start = i;
    // read_utf8 moves i past the whole character or the maximal ill-formed subpart, so bytes E2 82
    // followed by 'A' give one U+FFFD and then 'A'.
    if (read_utf8(bytes, i) == unicode_tables::kIllFormed) {
      out += "\xEF\xBF\xBD";
    } else {
      // A valid character is copied as its original bytes rather than re-encoded.
      out.append(bytes.substr(start, i - start));
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    if (read_utf8(bytes, i) == unicode_tables::kIllFormed) return false;
  }
  return true;
}

std::string_view strip_bom(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return bytes;
}

std::optional<std::string> utf16_with_bom_to_utf8(std::string_view bytes) {
  bool big_endian;
  if (bytes.starts_with("\xFF\xFE")) {
    big_endian = false;
  } else if (bytes.starts_with("\xFE\xFF")) {
    big_endian = true;
  } else {
    return std::nullopt;
  }
  const auto unit_at = [&](std::size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[i]),
               b = static_cast<unsigned char>(bytes[i + 1]);
    return big_endian ? (char32_t{a} << 8) | b : (char32_t{b} << 8) | a;
  };
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  // An odd last byte is kept out of the loop and becomes U+FFFD after it.
  const std::size_t end = bytes.size() - bytes.size() % 2;
  for (std::size_t i = 2; i < end; i += 2) {
    char32_t unit = unit_at(i);
    // A high surrogate joins the next unit only when that unit is a low surrogate: D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 2 < end) {
      const char32_t low = unit_at(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_code_point(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    // Any surrogate reaching here is unpaired (a low one, or a high one without a following low)
    // and becomes U+FFFD.
    append_code_point(out, unit >= 0xD800 && unit <= 0xDFFF ? U'\uFFFD' : unit);
  }
  if (bytes.size() % 2 != 0) append_code_point(out, U'\uFFFD');
  return out;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const char32_t c = read_utf8(text, pos);
  return c == unicode_tables::kIllFormed ? U'\uFFFD' : c;
}

void append_code_point(std::string& out, char32_t cp) {
#if MURMEL_TEXT_ICU
  char buffer[4];
  int32_t i = 0;
  UBool error = false;
  // U8_APPEND sets error for surrogates and for values past U+10FFFF; both become U+FFFD, as in
  // the table branch.
  U8_APPEND(reinterpret_cast<uint8_t*>(buffer), i, 4, static_cast<UChar32>(cp), error);
  if (error) {
    out += "\xEF\xBF\xBD";
  } else {
    out.append(buffer, static_cast<size_t>(i));
  }
#else
  if (!unicode_tables::append_utf8(out, cp)) out += "\xEF\xBF\xBD";
#endif
}

bool is_unicode_white_space(char32_t cp) {
#if MURMEL_TEXT_ICU
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
#else
  return unicode_tables::is_white_space(cp);
#endif
}

bool is_unicode_alnum(char32_t cp) {
#if MURMEL_TEXT_ICU
  auto c = static_cast<UChar32>(cp);
  // Any numeric type counts, so digits of other scripts and numeric symbols such as fractions are
  // alnum too.
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
         u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
#else
  return unicode_tables::is_alnum(cp);
#endif
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    // Each character is decoded from a copy of the position, so begin moves only past white space.
    if (!is_unicode_white_space(next_code_point(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the previous character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t probe = start;
    if (!is_unicode_white_space(next_code_point(text, probe))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(kSpace);
  return text.substr(begin, end - begin + 1);
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  // Counts every byte that is not a continuation byte: "한a" is 3 bytes plus 1 and gives 2.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = next_code_point(text, pos);
#if MURMEL_TEXT_ICU
    const auto kind = u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_EAST_ASIAN_WIDTH);
    width += kind == U_EA_WIDE || kind == U_EA_FULLWIDTH ? 2 : 1;
#else
    width += unicode_tables::is_wide(cp) ? 2 : 1;
#endif
  }
  return width;
}

std::string_view take_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  // The loop stops at the end of the text, so an n above the character count returns the whole
  // view.
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) next_code_point(text, pos);
  return text.substr(0, pos);
}

std::string to_lower_unicode(std::string_view text) {
#if MURMEL_TEXT_ICU
  auto u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale avoids language-specific rules such as the Turkish dotless i, so results do
  // not depend on the system locale.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
#else
  return unicode_tables::to_lower(text);
#endif
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string one_line_excerpt(std::string_view text, std::size_t max_chars) {
  std::string line(text);
  std::replace_if(
      line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  if (count_chars(line) <= max_chars) return line;
  // One character is kept back for the ellipsis: with max_chars 5, "abcdefg" becomes "abcd…",
  // which is five characters.
  return std::string(take_chars(line, max_chars == 0 ? 0 : max_chars - 1)) + "…";
}

bool ends_with_ascii_ci(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return to_lower_ascii(text.substr(text.size() - suffix.size())) == to_lower_ascii(suffix);
}

std::string path_text(const std::filesystem::path& path) {
  // u8string gives UTF-8 on every system; its char8_t units are copied into a plain string one by
  // one.
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path path_from_text(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A '%' is decoded only when two more characters follow and hex_digit_value gives neither a
    // negative value; "%4" and "%zz" stay literal.
    const int high = c == '%' && i + 2 < text.size() ? hex_digit_value(text[i + 1]) : -1;
    const int low = high >= 0 ? hex_digit_value(text[i + 2]) : -1;
    if (low >= 0) {
      bytes.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      bytes.push_back(c == '+' ? ' ' : c);
    }
  }
  // Decoding runs over the whole byte string, so %E2%82%AC forms one character and an escaped
  // invalid sequence becomes U+FFFD.
  return decode_utf8_lossy(bytes);
}

}  // namespace murmel
