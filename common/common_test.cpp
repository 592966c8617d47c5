/*
 * Table-driven unit tests for the shared helpers: lossy UTF-8 decoding, trimming, counting and
 * cutting by character, Unicode properties and display width, strict integer parsing, one-line
 * excerpts, JSON parsing, printing and depth limits, and UTC time fields and text stamps. Most
 * tests walk a case array and tag each failure with its input. The clock test installs a fixed
 * clock and must clear it again before it ends, or later tests would see the fixed time.
 */
#include <gtest/gtest.h>

#include "common/json.h"
#include "common/number.h"
#include "common/text.h"
#include "common/time.h"

namespace murmel {
namespace {

TEST(Text, LossyDecodingReplacesEachInvalidSequence) {
  // The literal is split so that the greedy \xFF escape does not swallow the following b. Each
  // invalid byte becomes U+FFFD, written as EF BF BD.
  EXPECT_EQ(decode_utf8_lossy("a\xFF"
                              "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(decode_utf8_lossy("한\xED\x95"), "한\xEF\xBF\xBD");  // truncated sequence at the end
  // The overlong pair gives two replacements, one for each byte.
  EXPECT_EQ(decode_utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong form
  EXPECT_EQ(decode_utf8_lossy("정상 text"), "정상 text");
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate is no scalar value
  EXPECT_TRUE(is_valid_utf8("가나다"));
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  // The ideographic space and the no-break space count as white space. Underscores in the next
  // case do not.
  EXPECT_EQ(trim_unicode("\u3000 홍길동\u00A0\t"), "홍길동");
  EXPECT_EQ(trim_unicode("\u2003"), "");
  EXPECT_EQ(trim_unicode("_x_"), "_x_");
  EXPECT_EQ(trim_ascii(" \t a b \r\n"), "a b");
}

TEST(Text, CountsAndCutsWholeCharacters) {
  // Counts code points, not bytes: 3 three-byte Hangul syllables plus 3 ASCII letters make 6.
  EXPECT_EQ(count_chars("가나다abc"), 6u);
  EXPECT_EQ(take_chars("가나다abc", 2), "가나");
  EXPECT_EQ(take_chars("ab", 5), "ab");
}

TEST(Text, UnicodePropertiesAndCase) {
  EXPECT_TRUE(is_unicode_alnum(U'한'));
  EXPECT_TRUE(is_unicode_alnum(U'٣'));  // Arabic-Indic digit
  EXPECT_TRUE(is_unicode_alnum(U'Ⅻ'));  // letter-like numeral
  EXPECT_FALSE(is_unicode_alnum(U'·'));
  EXPECT_FALSE(is_unicode_alnum(U'😀'));
  EXPECT_EQ(to_lower_unicode("ÀBC Ω 한"), "àbc ω 한");
  EXPECT_TRUE(ends_with_ascii_ci("REPORT.TxT", ".txt"));
}

TEST(Text, DisplayWidthCountsWideCharactersTwice) {
  const struct {
    const char* text;
    std::size_t width;
  } cases[] = {
      {"", 0},   {"rooms", 5}, {"방", 2}, {"[--room 방]", 11},
      {"ｘ", 2}, {"é", 1},     {"…", 1},  {"<검색어>", 8},
  };
  // Hangul and the fullwidth x take two columns each; é and the ellipsis take one. For example,
  // "[--room 방]" is 9 narrow characters plus 2 for 방, which makes 11.
  for (const auto& c : cases) EXPECT_EQ(display_width(c.text), c.width) << c.text;
}

TEST(Numbers, StrictDecimal) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> signed_value;
    std::optional<std::uint64_t> unsigned_value;
  };
  // "-3" fails only as unsigned. One past INT64_MAX fits only the unsigned parse, and 2^64 fits
  // neither. Blanks, trailing letters, a lone sign and a doubled sign are refused.
  const Case cases[] = {
      {"42", 42, 42u},
      {"+7", 7, 7u},
      {"-3", -3, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1x", std::nullopt, std::nullopt},
      {"9223372036854775807", INT64_MAX, 9223372036854775807u},
      {"9223372036854775808", std::nullopt, 9223372036854775808u},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"+-1", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_int(c.text), c.signed_value);
    EXPECT_EQ(parse_uint(c.text), c.unsigned_value);
  }
}

TEST(Text, OneLineExcerpt) {
  // \r and \n each become a space, which is why "\r\n" turns into two spaces.
  EXPECT_EQ(one_line_excerpt("a\r\nb\nc", 10), "a  b c");
  // The limit includes the ellipsis: 200 x's cut to 160 become 159 x's followed by the ellipsis.
  EXPECT_EQ(one_line_excerpt(std::string(200, 'x'), 160), std::string(159, 'x') + "…");
  EXPECT_EQ(one_line_excerpt("가나다라", 4), "가나다라");
  EXPECT_EQ(one_line_excerpt("가나다라마", 4), "가나다…");
}

TEST(Json, ParsesWithoutThrowingAndKeepsOrder) {
  EXPECT_FALSE(parse_json("{nope").has_value());
  EXPECT_FALSE(parse_json("").has_value());
  auto value = parse_json(R"({"z":1,"a":2})");
  ASSERT_TRUE(value);
  // Keys print in insertion order, z before a, so Json keeps member order.
  EXPECT_EQ(dump_compact(*value), R"({"z":1,"a":2})");
  // Invalid UTF-8 inside a string is replaced on output, never thrown.
  Json bad = std::string("x\xFFy");
  EXPECT_EQ(dump_compact(bad), "\"x\xEF\xBF\xBDy\"");
}

TEST(Json, ErrorDocumentsKeepTheirMemberOrder) {
  struct Case {
    Json document;
    const char* printed;
  };
  // Members added after error_document print after ok and error.
  Json with_members = error_document("room_not_found");
  with_members["slug"] = "방";
  with_members["messages"] = Json::array();
  const Case cases[] = {
      {error_document("db_missing"), R"({"ok":false,"error":"db_missing"})"},
      {error_document("bad_cursor", "m<id>.n<id>"),
       R"({"ok":false,"error":"bad_cursor","hint":"m<id>.n<id>"})"},
      {error_document("데이터베이스를 열 수 없습니다."),
       R"({"ok":false,"error":"데이터베이스를 열 수 없습니다."})"},
      {with_members, R"({"ok":false,"error":"room_not_found","slug":"방","messages":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump_compact(c.document), c.printed);
}

TEST(Json, DeepNestingIsRefusedBeforeItCanExhaustTheStack) {
  auto nested = [](int depth, const std::string& open, const std::string& inner,
                   const std::string& close) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += inner;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
  };
  // Exactly kMaxJsonDepth levels are accepted and one more is refused. In the object case only the
  // braces count toward the depth.
  EXPECT_TRUE(parse_json(nested(kMaxJsonDepth, "[", "", "]")));
  EXPECT_TRUE(parse_json(nested(kMaxJsonDepth, "{\"k\":", "1", "}")));
  EXPECT_FALSE(parse_json(nested(kMaxJsonDepth + 1, "[", "", "]")));
  // Large enough to overflow the stack if it were parsed; grown objects are the deep copy.
  EXPECT_FALSE(parse_json(nested(100000, "{\"a\":1,\"b\":", "1", "}")));
  // Brackets inside strings, escaped quotes included, are text.
  EXPECT_TRUE(parse_json("[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]"));
}

TEST(Time, UtcFieldsAcrossDaysLeapYearsAndTheEpoch) {
  struct Case {
    long long seconds;
    LocalTime fields;
  } cases[] = {
      {0, {1970, 1, 1, 0, 0, 0}},
      {-1, {1969, 12, 31, 23, 59, 59}},  // before the epoch: rounded down, not toward zero
      {951782400, {2000, 2, 29, 0, 0, 0}},
      {1709251199, {2024, 2, 29, 23, 59, 59}},
      {4102444800, {2100, 1, 1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // The added fraction checks that fractional seconds never round up. With -1 s + 500 ms = -0.5
    // s, the result must still fall in 1969.
    const TimePoint t = std::chrono::system_clock::from_time_t(c.seconds) +
                        std::chrono::milliseconds(c.seconds < 0 ? 500 : 999);
    EXPECT_EQ(utc_time(t), c.fields) << c.seconds;
  }
}

TEST(Time, TextForms) {
  TimePoint t = std::chrono::system_clock::from_time_t(1704430989);  // 2024-01-05 05:03:09 UTC
  EXPECT_EQ(utc_file_stamp(t), "2024-01-05T05-03-09");
  EXPECT_EQ(utc_compact_stamp(t), "20240105T050309");
  EXPECT_EQ(utc_offset_text(t), "2024-01-05T05:03:09+00:00");
  // A three-digit year is zero-padded to four digits.
  EXPECT_EQ(wall_clock_text(LocalTime{987, 2, 3, 4, 5, 6}), "0987-02-03 04:05:06");
  set_clock_for_testing(t);
  EXPECT_EQ(now(), t);
  // Clearing the override restores the real clock, which must read later than the 2024 stamp.
  set_clock_for_testing(std::nullopt);
  EXPECT_GT(now(), t);
}

}  // namespace
}  // namespace murmel
