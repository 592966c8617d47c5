#include "common/unicode_tables.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace murmel::unicode_tables {
namespace {

struct CodePointRange {
  char32_t first, last;
};

// Every `stride`-th code point from `first` up to `last` lower-cases to itself plus `delta`.
struct LowerRun {
  char32_t first, last;
  std::int32_t delta;
  std::uint32_t stride;
};

struct LowerSpecial {
  char32_t from;
  std::size_t size;
  char32_t to[3];
};

#include "unicode_tables.inc"

bool contains(std::span<const CodePointRange> ranges, char32_t cp) {
  // The first range starting after cp; the one before it is the only one that can hold cp.
  const auto after =
      std::upper_bound(ranges.begin(), ranges.end(), cp,
                       [](char32_t c, const CodePointRange& r) { return c < r.first; });
  return after != ranges.begin() && cp <= std::prev(after)->last;
}

void append_lower(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp));
    return;
  }
  const auto special =
      std::lower_bound(std::begin(kLowerSpecial), std::end(kLowerSpecial), cp,
                       [](const LowerSpecial& s, char32_t c) { return s.from < c; });
  if (special != std::end(kLowerSpecial) && special->from == cp) {
    for (std::size_t i = 0; i < special->size; ++i) append_utf8(out, special->to[i]);
    return;
  }
  const auto after = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), cp,
                                      [](char32_t c, const LowerRun& r) { return c < r.first; });
  if (after != std::begin(kLowerRuns)) {
    const LowerRun& run = *std::prev(after);
    if (cp <= run.last && (cp - run.first) % run.stride == 0) {
      cp = static_cast<char32_t>(static_cast<std::int32_t>(cp) + run.delta);
    }
  }
  append_utf8(out, cp);
}

// Whether the characters from `i` on in direction `step` begin, after any case-ignorable ones,
// with a cased one. A character that is both counts as case-ignorable: ICU decides so, and
// lower-casing must match it. Stepping back from the first character wraps `i` past the end.
bool cased_next(const std::vector<char32_t>& text, std::size_t i, std::ptrdiff_t step) {
  for (; i < text.size(); i += static_cast<std::size_t>(step)) {
    if (!contains(kCaseIgnorable, text[i])) return contains(kCased, text[i]);
  }
  return false;
}

}  // namespace

std::string_view unicode_version() {
  return kUnicodeVersion;
}

bool is_white_space(char32_t cp) {
  return contains(kWhiteSpace, cp);
}
bool is_alnum(char32_t cp) {
  return contains(kAlnum, cp);
}
bool is_wide(char32_t cp) {
  return contains(kWide, cp);
}

std::string to_lower(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return (c & 0x80) == 0; })) {
    for (const char c : utf8) append_lower(out, static_cast<unsigned char>(c));
    return out;
  }
  // Final sigma looks at the characters on both sides, so decode all of it first.
  std::vector<char32_t> text;
  text.reserve(utf8.size());
  for (std::size_t pos = 0; pos < utf8.size();) {
    const char32_t cp = next_utf8(utf8, pos);
    text.push_back(cp == kIllFormed ? U'\uFFFD' : cp);
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Capital sigma ends a word when a cased letter comes before it and none after it.
    if (text[i] == U'\u03A3' && i > 0 && cased_next(text, i - 1, -1) &&
        !cased_next(text, i + 1, 1)) {
      append_utf8(out, U'\u03C2');
    } else {
      append_lower(out, text[i]);
    }
  }
  return out;
}

char32_t next_utf8(std::string_view text, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos++]);
  if (lead < 0x80) return lead;
  std::size_t trail_count;
  char32_t cp;
  // The range the first trail byte may take rules out overlong forms, surrogates and values past
  // U+10FFFF as early as possible, so that the maximal subpart ends where they begin.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail_count = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail_count = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail_count = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return kIllFormed;
  }
  for (std::size_t i = 0; i < trail_count; ++i) {
    if (pos == text.size()) return kIllFormed;
    const auto trail = static_cast<unsigned char>(text[pos]);
    if (trail < low || trail > high) return kIllFormed;
    cp = (cp << 6) | (trail & 0x3F);
    ++pos;
    low = 0x80;
    high = 0xBF;
  }
  return cp;
}

bool append_utf8(std::string& out, char32_t cp) {
  const auto put = [&](char32_t bits) { out.push_back(static_cast<char>(bits)); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else if (cp <= 0x10FFFF) {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    return false;
  }
  return true;
}

}  // namespace murmel::unicode_tables
