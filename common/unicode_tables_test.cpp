#include "common/unicode_tables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#if __has_include(<unicode/uchar.h>)
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#endif

namespace murmel::unicode_tables {
namespace {

using namespace std::string_view_literals;

struct LowerCase {
  std::string_view text;
  std::string_view lower;
};

// Both builds must lower-case these alike; on the build with ICU each is checked against it too.
const LowerCase kLowerCases[] = {
    {""sv, ""sv},
    {"Hello, World 123"sv, "hello, world 123"sv},
    {"카카오톡 KakaoTalk 대화방"sv, "카카오톡 kakaotalk 대화방"sv},
    {"A\0B"sv, "a\0b"sv},
    // Capital I with dot above keeps its dot as a combining character.
    {"İSTANBUL İ"sv, "i\u0307stanbul i\u0307"sv},
    {"ẞ STRASSE ǅ ǈ"sv, "ß strasse ǆ ǉ"sv},
    // Capital sigma ends a word when a cased letter comes before it and none after it.
    {"ΟΔΟΣ"sv, "οδος"sv},
    {"ΣΟΦΟΣ ΟΔΟΣ."sv, "σοφος οδος."sv},
    {"Σ"sv, "σ"sv},
    {"Σ ΑΣ"sv, "σ ας"sv},
    {"ΑΣ1"sv, "ας1"sv},
    {"1Σ"sv, "1σ"sv},
    // Case-ignorable characters (apostrophe, full stop, combining marks) are looked through.
    {"ΑΣ'Α"sv, "ασ'α"sv},
    {"Α'Σ"sv, "α'ς"sv},
    {"Α\u0301Σ\u0301"sv, "α\u0301ς\u0301"sv},
    {"ΑΣ\u0301Α"sv, "ασ\u0301α"sv},
    // Modifier letter small h is cased and case-ignorable; ICU takes it as ignorable only.
    {"ʰΣ"sv, "ʰσ"sv},
    {"ΑΣʰ"sv, "αςʰ"sv},
    {"ΑΣʰΑ"sv, "ασʰα"sv},
    {"ᏣᎳᎩ Ᏸ"sv, "ꮳꮃꭹ ᏸ"sv},
    {"𐐀𐐡 𐐨"sv, "𐐨𐑉 𐐨"sv},
    {"ＡＢＣ１ ａ"sv, "ａｂｃ１ ａ"sv},
    // Each maximal subpart of an ill-formed sequence becomes one U+FFFD.
    {"A\x80"
     "Z"sv,
     "a\uFFFDz"sv},
    {"\xC0\xAF"sv, "\uFFFD\uFFFD"sv},
    {"\xE0\x80\xAF"sv, "\uFFFD\uFFFD\uFFFD"sv},
    {"\xED\xA0\x80"sv, "\uFFFD\uFFFD\uFFFD"sv},
    {"\xF4\x90\x80\x80"sv, "\uFFFD\uFFFD\uFFFD\uFFFD"sv},
    {"\xE1\x80"
     "A"sv,
     "\uFFFDa"sv},
    {"\xF0\x9F\x98"
     "Σ"sv,
     "\uFFFDσ"sv},
    {"Α\xFFΣ"sv, "α\uFFFDσ"sv},
    {"\xFE\xFF"sv, "\uFFFD\uFFFD"sv},
};

TEST(UnicodeTables, LowerCasesLikeTheRootLocale) {
  for (const auto& c : kLowerCases) EXPECT_EQ(to_lower(c.text), c.lower) << c.text;
}

struct PropertyCase {
  char32_t cp;
  bool white_space, alnum, wide;
};

const PropertyCase kPropertyCases[] = {
    {U' ', true, false, false},
    {U'\t', true, false, false},
    {U'\u0085', true, false, false},
    {U'\u00A0', true, false, false},
    {U'\u3000', true, false, true},
    {U'\u200B', false, false, false},
    {U'\uFEFF', false, false, false},
    {U'_', false, false, false},
    {U'z', false, true, false},
    {U'7', false, true, false},
    {U'\u0663', false, true, false},  // Arabic-Indic digit three
    {U'\u00BD', false, true, false},  // vulgar fraction one half
    {U'\u2160', false, true, false},  // Roman numeral one
    {U'\u0345', false, true, false},  // combining ypogegrammeni
    {U'가', false, true, true},
    {U'힣', false, true, true},
    {U'\u1100', false, true, true},   // Hangul choseong kiyeok
    {U'\u1160', false, true, false},  // Hangul jungseong filler
    {U'ㄱ', false, true, true},
    {U'\uFFA1', false, true, false},  // halfwidth Hangul kiyeok
    {U'Ａ', false, true, true},
    {U'\uFF61', false, false, false},  // halfwidth ideographic full stop
    {U'一', false, true, true},
    {U'\U0001F600', false, false, true},
    {U'\uFA6E', false, false, true},  // unassigned in the CJK compatibility ideographs
    {U'\U0002A6E0', false, false, true},
    {U'\U0003FFFD', false, false, true},
    {U'\U0003FFFE', false, false, false},
    {U'\U0010FFFF', false, false, false},
    {char32_t{0x110000}, false, false, false},
};

std::string code_point_name(char32_t cp) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(cp));
  return buffer;
}

TEST(UnicodeTables, Properties) {
  for (const auto& c : kPropertyCases) {
    EXPECT_EQ(is_white_space(c.cp), c.white_space) << code_point_name(c.cp);
    EXPECT_EQ(is_alnum(c.cp), c.alnum) << code_point_name(c.cp);
    EXPECT_EQ(is_wide(c.cp), c.wide) << code_point_name(c.cp);
  }
}

std::vector<char32_t> decode_all(std::string_view bytes) {
  std::vector<char32_t> out;
  for (std::size_t pos = 0; pos < bytes.size();) out.push_back(next_utf8(bytes, pos));
  return out;
}

TEST(UnicodeTables, ReadsAndWritesUtf8) {
  constexpr char32_t kBad = kIllFormed;
  struct Case {
    std::string_view bytes;
    std::vector<char32_t> read;
  };
  const Case cases[] = {
      {"a\0"sv, {U'a', 0}},
      {"\xC2\x80\xDF\xBF"sv, {0x80, 0x7FF}},
      {"\xE0\xA0\x80\xEF\xBF\xBF"sv, {0x800, 0xFFFF}},
      {"\xED\x9F\xBF\xEE\x80\x80"sv, {0xD7FF, 0xE000}},
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"sv, {0x10000, 0x10FFFF}},
      // Overlong forms, surrogates and values past U+10FFFF end at their first wrong byte.
      {"\xC1\xBF"sv, {kBad, kBad}},
      {"\xE0\x9F\xBF"sv, {kBad, kBad, kBad}},
      {"\xED\xBF\xBF"sv, {kBad, kBad, kBad}},
      {"\xF0\x8F\xBF\xBF"sv, {kBad, kBad, kBad, kBad}},
      {"\xF4\x90\x80\x80"sv, {kBad, kBad, kBad, kBad}},
      {"\xF5\x80"sv, {kBad, kBad}},
      // A truncated sequence is one subpart however much of it is there.
      {"\xF0\x90\x80"
       "a"sv,
       {kBad, U'a'}},
      {"\xE2\x82"sv, {kBad}},
      {"\xE2\x82\xE2\x82\xAC"sv, {kBad, U'€'}},
      {"\x80\xBF"sv, {kBad, kBad}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_all(c.bytes), c.read) << c.bytes;

  std::string out;
  EXPECT_TRUE(append_utf8(out, 0));
  EXPECT_TRUE(append_utf8(out, U'가'));
  EXPECT_TRUE(append_utf8(out, 0x10FFFF));
  EXPECT_FALSE(append_utf8(out, 0xD800));
  EXPECT_FALSE(append_utf8(out, 0xDFFF));
  EXPECT_FALSE(append_utf8(out, 0x110000));
  EXPECT_EQ(out, "\0가\U0010FFFF"sv);
}

#if __has_include(<unicode/uchar.h>)

std::string icu_lower(std::string_view text) {
  auto u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// UTF-8 written by ICU, so that the checks below do not rest on append_utf8.
std::string icu_utf8(std::initializer_list<char32_t> code_points) {
  std::string out;
  for (const char32_t cp : code_points) {
    uint8_t buffer[4];
    int32_t i = 0;
    U8_APPEND_UNSAFE(buffer, i, static_cast<UChar32>(cp));
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(i));
  }
  return out;
}

std::string hex_bytes(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) {
    char buffer[4];
    std::snprintf(buffer, sizeof buffer, "%02X ", c);
    out += buffer;
  }
  return out;
}

// Collects the first few disagreements, so that a wrong table shows where without flooding.
class Mismatches {
 public:
  void add(const std::string& what) {
    if (++count_ <= 20) shown_.push_back(what);
  }
  void expect_none() const {
    EXPECT_THAT(shown_, testing::IsEmpty()) << count_ << " disagreements with ICU";
  }

 private:
  std::size_t count_ = 0;
  std::vector<std::string> shown_;
};

void compare_lower(Mismatches& mismatches, std::string_view text) {
  const std::string ours = to_lower(text), icu = icu_lower(text);
  if (ours != icu) {
    mismatches.add(hex_bytes(text) + "-> " + hex_bytes(ours) + "but ICU " + hex_bytes(icu));
  }
}

TEST(UnicodeTablesAgainstIcu, ExpectedLowerCasesAreIcus) {
  for (const auto& c : kLowerCases) EXPECT_EQ(icu_lower(c.text), c.lower) << c.text;
  for (const auto& c : kPropertyCases) {
    const auto cp = static_cast<UChar32>(c.cp);
    EXPECT_EQ(u_hasBinaryProperty(cp, UCHAR_WHITE_SPACE) != 0, c.white_space)
        << code_point_name(c.cp);
    EXPECT_EQ(u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) ||
                  u_getIntPropertyValue(cp, UCHAR_NUMERIC_TYPE) != U_NT_NONE,
              c.alnum)
        << code_point_name(c.cp);
    const auto width = u_getIntPropertyValue(cp, UCHAR_EAST_ASIAN_WIDTH);
    EXPECT_EQ(width == U_EA_WIDE || width == U_EA_FULLWIDTH, c.wide) << code_point_name(c.cp);
  }
  char version[U_MAX_VERSION_STRING_LENGTH];
  UVersionInfo info;
  u_getUnicodeVersion(info);
  u_versionToString(info, version);
  // ICU leaves out trailing zero fields.
  EXPECT_THAT(std::string(unicode_version()), testing::StartsWith(version));
}

TEST(UnicodeTablesAgainstIcu, PropertiesOfEveryCodePoint) {
  Mismatches mismatches;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    const auto c = static_cast<UChar32>(cp);
    const bool white_space = u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
    const bool alnum = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
                       u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
    const auto width = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
    const bool wide = width == U_EA_WIDE || width == U_EA_FULLWIDTH;
    if (is_white_space(cp) != white_space) mismatches.add(code_point_name(cp) + " White_Space");
    if (is_alnum(cp) != alnum) mismatches.add(code_point_name(cp) + " alphanumeric");
    if (is_wide(cp) != wide) mismatches.add(code_point_name(cp) + " wide");
  }
  mismatches.expect_none();
}

// Each code point alone, and before and after capital sigma: "cΣ" ends in final sigma only when
// c is cased and not case-ignorable, "AΣcA" only when c is neither. Together they pin down how
// lower-casing classes every character.
TEST(UnicodeTablesAgainstIcu, LowerCaseOfEveryCodePoint) {
  Mismatches mismatches;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    compare_lower(mismatches, icu_utf8({cp}));
    compare_lower(mismatches, icu_utf8({cp, U'Σ'}));
    compare_lower(mismatches, icu_utf8({U'A', U'Σ', cp, U'A'}));
  }
  mismatches.expect_none();
}

TEST(UnicodeTablesAgainstIcu, FinalSigmaInEveryShortContext) {
  // Cased, case-ignorable, both, neither, and sigma itself.
  const char32_t alphabet[] = {U'Σ',      U'A',      U'a',      U'ǅ',      U'\'', U'.',
                               U'\u0301', U'\u00AD', U'\u02B0', U'\u0345', U' ',  U'1'};
  Mismatches mismatches;
  std::vector<std::size_t> digits;
  for (std::size_t length = 1; length <= 4; ++length) {
    digits.assign(length, 0);
    while (true) {
      std::string text;
      for (const std::size_t d : digits) text += icu_utf8({alphabet[d]});
      compare_lower(mismatches, text);
      std::size_t i = 0;
      while (i < length && ++digits[i] == std::size(alphabet)) digits[i++] = 0;
      if (i == length) break;
    }
  }
  mismatches.expect_none();
}

TEST(UnicodeTablesAgainstIcu, RandomMixedText) {
  const std::string_view pieces[] = {
      "A"sv,      "z"sv,      " "sv,    "'"sv,    "."sv,        "7"sv,        "Σ"sv,
      "σ"sv,      "ς"sv,      "Ά"sv,    "ᾼ"sv,    "İ"sv,        "ẞ"sv,        "ǅ"sv,
      "ʰ"sv,      "\u0301"sv, "가"sv,   "ㄱ"sv,   "ＡＢ"sv,     "Ꭰ"sv,        "𐐀"sv,
      "\u00AD"sv, "ﬃ"sv,      "\x80"sv, "\xC3"sv, "\xE2\x82"sv, "\xF0\x9F"sv, "\xED\xA0\x80"sv,
      "\xFF"sv,   "\0"sv};
  std::mt19937 random(20240501);
  std::uniform_int_distribution<std::size_t> length(0, 24), piece(0, std::size(pieces));
  std::uniform_int_distribution<uint32_t> code_point(0x80, 0x10FFFF);
  Mismatches mismatches;
  for (int n = 0; n < 5000; ++n) {
    std::string text;
    for (std::size_t i = length(random); i > 0; --i) {
      const std::size_t which = piece(random);
      if (which < std::size(pieces)) {
        text += pieces[which];
      } else {
        char32_t cp = code_point(random);
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = U'Σ';
        text += icu_utf8({cp});
      }
    }
    compare_lower(mismatches, text);
  }
  mismatches.expect_none();
}

// Every string of up to two bytes, and every four-byte string of the bytes where UTF-8's rules
// change, read by next_utf8 as by ICU's U8_NEXT and lower-cased as by ICU.
TEST(UnicodeTablesAgainstIcu, IllFormedUtf8) {
  const auto compare_reading = [](Mismatches& mismatches, std::string_view text) {
    std::vector<char32_t> icu;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
      UChar32 c;
      U8_NEXT(s, i, length, c);
      icu.push_back(c < 0 ? kIllFormed : static_cast<char32_t>(c));
    }
    if (decode_all(text) != icu) mismatches.add(hex_bytes(text) + "read otherwise than by ICU");
    compare_lower(mismatches, text);
  };
  Mismatches mismatches;
  for (int a = 0; a < 256; ++a) {
    compare_reading(mismatches, std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) {
      compare_reading(mismatches, std::string{static_cast<char>(a), static_cast<char>(b)});
    }
  }
  const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  for (const auto a : edges) {
    for (const auto b : edges) {
      for (const auto c : edges) {
        for (const auto d : edges) {
          const char text[] = {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                               static_cast<char>(d)};
          compare_reading(mismatches, std::string_view(text, 4));
        }
      }
    }
  }
  mismatches.expect_none();
}

TEST(UnicodeTablesAgainstIcu, WritesUtf8AsIcuDoes) {
  Mismatches mismatches;
  for (uint32_t cp = 0; cp <= 0x110001; ++cp) {
    std::string ours;
    const bool written = append_utf8(ours, cp);
    uint8_t buffer[4];
    int32_t i = 0;
    UBool error = false;
    U8_APPEND(buffer, i, 4, static_cast<UChar32>(cp), error);
    const std::string icu =
        error ? ""
              : std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(i));
    if (written == static_cast<bool>(error) || ours != icu) mismatches.add(code_point_name(cp));
  }
  mismatches.expect_none();
}

#endif

}  // namespace
}  // namespace murmel::unicode_tables
