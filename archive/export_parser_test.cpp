/*
 * Checks parse_export, ExportReader, the two bracket matchers, safe_export_file_name,
 * format_message_time and room_slug against tables of inputs and expected results. The parse
 * helper copies each ParsedExport into owned Msg strings while the export is still alive, so whole
 * results compare as vectors and print readably on failure. Most tests loop over a case array
 * under SCOPED_TRACE, so a failing expectation names its case. The example-file tests read the
 * shared example exports through the testing helpers. The streaming test holds ExportReader to
 * what parse_export returns, pass after pass.
 */
#include "archive/export_parser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/ingest.h"
#include "common/text.h"
#include "tests/testing.h"

namespace murmel {
namespace {

// A parsed message as owned strings, so that whole results compare (and print) in one go.
struct Msg {
  std::string sender;
  std::string body;
  std::string time;  // "YYYY-MM-DD HH:MM:SS", or "" when the message has no time
  friend bool operator==(const Msg&, const Msg&) = default;
  // Lets gtest print a mismatching Msg in full; an empty time is shown as "no time" so that it
  // cannot be mistaken for a cut-off field.
  friend std::ostream& operator<<(std::ostream& os, const Msg& m) {
    return os << "{" << m.sender << " | " << m.body << " | "
              << (m.time.empty() ? "no time" : m.time) << "}";
  }
};

// Mirrors ParsedExport with owned data; skipped carries skipped_lines unchanged.
struct Parsed {
  std::string title;
  std::vector<Msg> messages;
  std::uint64_t skipped = 0;
};

// Copies out of the ParsedExport while it is alive: its messages are views into its own text.
Parsed parse(std::string bytes, std::optional<std::string> hint = std::nullopt) {
  // The bytes are moved in, so parse_export can use valid UTF-8 in place as its header promises.
  ParsedExport parsed = parse_export(std::move(bytes), hint);
  Parsed out{parsed.title, {}, parsed.skipped_lines};
  for (const ParsedMessage& m : parsed.messages) {
    // Each view is copied into a std::string here, before `parsed` and the text it owns go out of
    // scope at the return. A missing time becomes "", the form Msg::time expects.
    out.messages.push_back(Msg{std::string(m.sender), std::string(m.body),
                               m.time ? format_message_time(*m.time) : std::string()});
  }
  return out;
}

// Returns an empty string when n is zero or negative. Example: repeat("가", 200) is 600 bytes but
// 200 characters, which is what the file-name tests measure.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // After each replacement the search resumes just past the inserted text. Otherwise, replacing
  // "\n" with "\r\n" would find the new "\n" again and never stop.
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// The UTF-8 bytes of U+FFFD, the replacement character the parser writes for invalid input.
constexpr std::string_view kFffd = "\xEF\xBF\xBD";

// --- Title and the first line ------------------------------------------------------------------

TEST(ExportParserTitle, FirstLineHintAndFallback) {
  // Ends in a newline, so the dated line is a complete line and never the last, unterminated one.
  const std::string kDated = "2024년 1월 5일 오후 2:03, 홍길동 : 안녕\n";
  // Matches none of the four layouts, so wherever it appears after the first line it counts as one
  // skipped line.
  const std::string kSaved = "저장한 날짜 : 2024-01-05 14:00:00\n";
  // 오후 2:03 resolves to 14:03 with seconds 0.
  const Msg kHello{"홍길동", "안녕", "2024-01-05 14:03:00"};
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> hint;
    std::string title;
    std::vector<Msg> messages;
    std::uint64_t skipped;
  };
  // In the first and third cases the single skipped line is kSaved; the title line itself is never
  // counted. In the last case the header is taken as the title, so no date is ever set, and the
  // bracket line is skipped for lack of one.
  const Case cases[] = {
      {"title line is neither message nor skipped",
       "홍길동 님과 카카오톡 대화\n" + kSaved + kDated,
       std::nullopt,
       "홍길동 님과 카카오톡 대화",
       {kHello},
       1},
      {"title line is trimmed",
       " \t개발팀 님과 카카오톡 대화\u3000\n" + kDated,
       std::nullopt,
       "개발팀 님과 카카오톡 대화",
       {kHello},
       0},
      {"hint wins over the title line, which is still no message",
       "홍길동 님과 카카오톡 대화\n" + kSaved + kDated,
       "팀 공지방",
       "팀 공지방",
       {kHello},
       1},
      {"dated first line without hint is a message", kDated, std::nullopt, "unknown", {kHello}, 0},
      {"dated first line with hint is a message", kDated, "팀 공지방", "팀 공지방", {kHello}, 0},
      {"dotted first line without hint is a message",
       "2024. 1. 5. 오후 2:03, 홍길동 : 안녕",
       std::nullopt,
       "unknown",
       {kHello},
       0},
      {"empty first line", "\n" + kDated, std::nullopt, "unknown", {kHello}, 0},
      {"blank first line", "   \t\n" + kDated, std::nullopt, "unknown", {kHello}, 0},
      {"empty file", "", std::nullopt, "unknown", {}, 0},
      {"empty file with hint", "", "팀 공지방", "팀 공지방", {}, 0},
      // The first line is dropped exactly when it equals the parsed title, even when that title
      // came from the hint.
      {"dated first line equal to the hint",
       kDated,
       "2024년 1월 5일 오후 2:03, 홍길동 : 안녕",
       "2024년 1월 5일 오후 2:03, 홍길동 : 안녕",
       {},
       0},
      // Only dated and dotted lines are refused as titles.
      {"bracket first line is a title",
       "[홍길동] [오전 9:05] 좋은 아침\n",
       std::nullopt,
       "[홍길동] [오전 9:05] 좋은 아침",
       {},
       0},
      {"date header as first line is a title and sets no date",
       "--------------- 2024년 2월 29일 목요일 ---------------\n[홍길동] [오전 9:05] 좋은 아침\n",
       std::nullopt,
       "--------------- 2024년 2월 29일 목요일 ---------------",
       {},
       1},
  };
  // Each case parses its own text, so no state carries between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = parse(c.text, c.hint);
    EXPECT_EQ(p.title, c.title);
    EXPECT_EQ(p.messages, c.messages);
    EXPECT_EQ(p.skipped, c.skipped);
  }
}

// --- Line layouts ------------------------------------------------------------------------------

TEST(ExportParserLayout, EachLineAloneAfterATitle) {
  struct Case {
    std::string line;
    std::optional<Msg> message;  // nullopt: the line is counted as skipped
  };
  // Every line is checked in the same frame: after a title line and followed by a newline.
  const Case cases[] = {
      // The sender ends at the first colon; the body keeps the rest.
      {"2024년 1월 5일 오후 2:03, A : B : C", Msg{"A", "B : C", "2024-01-05 14:03:00"}},
      {"2024년1월5일 오후2:03,A:B", Msg{"A", "B", "2024-01-05 14:03:00"}},
      {"2024년 01월 05일 오전 09:05, 김 민수 : 네", Msg{"김 민수", "네", "2024-01-05 09:05:00"}},
      {"2024년 1월 5일 오후 2:03, A :", Msg{"A", "", "2024-01-05 14:03:00"}},
      {"2024년 1월 5일 오후 2:03, A :   x  y", Msg{"A", "x  y", "2024-01-05 14:03:00"}},
      {"2024년 1월 5일 오후 2:03, A : 링크: https://a.example/b",
       Msg{"A", "링크: https://a.example/b", "2024-01-05 14:03:00"}},
      {" \t2024년 1월 5일 오후 2:03, A : B\u3000 ", Msg{"A", "B", "2024-01-05 14:03:00"}},
      {"2024. 1. 5. 오전 9:05, 홍길동 : 좋은 아침",
       Msg{"홍길동", "좋은 아침", "2024-01-05 09:05:00"}},
      {"2024.1.5. 오전 9:05,홍길동:좋은 아침", Msg{"홍길동", "좋은 아침", "2024-01-05 09:05:00"}},
      {"2024. 1. 5. 오전 9:05, A : B : C", Msg{"A", "B : C", "2024-01-05 09:05:00"}},
      // Notices and near misses.
      {"2024년 5월 4일 오후 7:48, 홍길동님이 들어왔습니다.", std::nullopt},
      {"2024. 9. 2. 오후 7:40: 홍길동님이 들어왔습니다.", std::nullopt},
      {"2024년 1월 5일오후 2:03, A : B", std::nullopt},
      {"2024. 1. 5 오후 2:03, A : B", std::nullopt},
      {"2024년 1월 5일 PM 2:03, A : B", std::nullopt},
      {"2024년 1월 5일 오후 2:3, A : B", std::nullopt},
      {"2024년 1월 5일 오후 123:03, A : B", std::nullopt},
      {"24년 1월 5일 오후 2:03, A : B", std::nullopt},
      {"2024년 1월 5일 오후 2:03 A : B", std::nullopt},
      {"2024년 5월 4일 토요일", std::nullopt},  // a date without dashes is no header
      {"저장한 날짜 : 2024-01-05 14:00:00", std::nullopt},
      {"홍길동님이 들어왔습니다.", std::nullopt},
      {"[홍길동] [오전 9:05] 좋은 아침", std::nullopt},  // no date header yet
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The "방" line takes the title slot, so the line under test is read as an ordinary line. The
    // trailing newline leaves an empty last line, and skipped staying 0 for message cases shows
    // that empty lines are not counted.
    Parsed p = parse("방\n" + c.line + "\n");
    EXPECT_EQ(p.title, "방");
    if (c.message) {
      EXPECT_EQ(p.messages, std::vector<Msg>{*c.message});
      EXPECT_EQ(p.skipped, 0u);
    } else {
      EXPECT_EQ(p.messages, std::vector<Msg>{});
      EXPECT_EQ(p.skipped, 1u);
    }
  }
}

// Trace: the first bracket line has no date yet and is skipped. The dashed header sets 2024-02-29.
// "[김 민수][오후 12:07]" needs no spaces between its parts. "[A] [오후 1:00]" gives an empty body. In
// "[A]B] ..." the sender ends at the first `]`, and "B]" is not a second bracket, so the line is
// skipped. The two blank lines are not counted. "-2024년3월1일" with one dash and no spaces still
// sets a header date, and 오전 12:17 becomes 00:17.
TEST(ExportParserLayout, BracketLinesTakeTheDateOfTheLastHeader) {
  Parsed p = parse(
      "개발팀 님과 카카오톡 대화\n"
      "[홍길동] [오전 9:05] 좋은 아침\n"
      "--------------- 2024년 2월 29일 목요일 ---------------\n"
      "[홍길동] [오전 9:05] 좋은 아침\n"
      "[김 민수][오후 12:07]점심 뭐 먹을까요?\n"
      "[A] [오후 1:00]\n"
      "[A]B] [오전 9:05] x\n"
      "\n"
      "   \n"
      "-2024년3월1일\n"
      "[이서연] [오전 12:17] 늦은 밤\n"
      "2024년 3월 2일 토요일\n"  // no dashes: the date stays 3월 1일
      "[이서연] [오후 11:59] 자정 전\n");
  EXPECT_EQ(p.title, "개발팀 님과 카카오톡 대화");
  EXPECT_EQ(p.messages, (std::vector<Msg>{
                            {"홍길동", "좋은 아침", "2024-02-29 09:05:00"},
                            {"김 민수", "점심 뭐 먹을까요?", "2024-02-29 12:07:00"},
                            {"A", "", "2024-02-29 13:00:00"},
                            {"이서연", "늦은 밤", "2024-03-01 00:17:00"},
                            {"이서연", "자정 전", "2024-03-01 23:59:00"},
                        }));
  // The bracket line before any header, "[A]B] ..." and the dash-less date line.
  EXPECT_EQ(p.skipped, 3u);
}

TEST(ExportParserLayout, SenderIsTrimmedUnlessBlank) {
  // A header of three dashes with no weekday and no closing dashes is enough to set 2024-01-05 for
  // the bracket lines.
  const std::string kHeader = "방\n--- 2024년 1월 5일\n";
  struct Case {
    std::string text;
    Msg message;
  };
  // The third case has no title line: its first line is a dated message, so it is parsed as one.
  // Its sender is the single space between the comma and the colon, which trimming would have
  // emptied.
  const Case cases[] = {
      {kHeader + "[\u00A0홍길동\u3000] [오전 9:05] x", {"홍길동", "x", "2024-01-05 09:05:00"}},
      {kHeader + "2024년 1월 5일 오후 2:03, \u00A0A\u3000 : x", {"A", "x", "2024-01-05 14:03:00"}},
      // A blank sender stays as written rather than becoming empty (found by fuzzing; the first
      // case is the fuzzer's input).
      {"2024년5월4일 오전8:40, :", {" ", "", "2024-05-04 08:40:00"}},
      {kHeader + "2024. 1. 5. 오전 9:05, \u3000 : x", {"\u3000", "x", "2024-01-05 09:05:00"}},
      {kHeader + "[ ] [오전 9:05] x", {" ", "x", "2024-01-05 09:05:00"}},
      {kHeader + "[\u3000\u00A0] [오전 9:05] x", {"\u3000\u00A0", "x", "2024-01-05 09:05:00"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse(c.text).messages, std::vector<Msg>{c.message});
  }
}

// 2023 is no leap year. The header still counts as a header, so the bracket line is kept and not
// skipped, but its time is left empty.
TEST(ExportParserLayout, ImpossibleHeaderDateKeepsTheMessageWithoutTime) {
  Parsed p = parse(
      "방\n--------------- 2023년 2월 29일 ---------------\n[홍길동] [오전 9:05] 좋은 아침\n");
  EXPECT_EQ(p.messages, (std::vector<Msg>{{"홍길동", "좋은 아침", ""}}));
  EXPECT_EQ(p.skipped, 0u);
}

// A multi-line message keeps only its first line as body; each following line is counted as
// skipped, not appended.
TEST(ExportParserLayout, ContinuationLinesAreSkipped) {
  Parsed p = parse(
      "방\n"
      "2024년 5월 5일 오후 12:30, 엄마 : 할머니 댁 도착했다\n"
      "점심은 갈비찜이랑 잡채\n"
      "너희 오면 같이 먹자\n"
      "2024년 5월 5일 오후 3:10, 민호 : 사진\n");
  EXPECT_EQ(p.messages, (std::vector<Msg>{{"엄마", "할머니 댁 도착했다", "2024-05-05 12:30:00"},
                                          {"민호", "사진", "2024-05-05 15:10:00"}}));
  EXPECT_EQ(p.skipped, 2u);
}

// --- Times -------------------------------------------------------------------------------------

// Each case is written in all three layouts, which must agree.
TEST(ExportParserTime, TwelveHourClockAndCalendar) {
  struct Case {
    const char *y, *m, *d, *ampm, *h, *min;
    std::string time;  // "" when the message has no time
  };
  // Hours run 0 to 12 on either half: 오전 12 and 오전 0 both give 0, 오후 12 stays 12, and 오후 1 gives
  // 13. An hour of 13 or 24, or a minute of 60, leaves no time. The leap cases follow the
  // Gregorian rule: 2000 and 2024 have 29 February, but 2023 and 2100 do not.
  const Case cases[] = {
      {"2024", "1", "5", "오후", "12", "30", "2024-01-05 12:30:00"},
      {"2024", "1", "5", "오전", "12", "05", "2024-01-05 00:05:00"},
      {"2024", "1", "5", "오전", "0", "05", "2024-01-05 00:05:00"},
      {"2024", "1", "5", "오전", "11", "59", "2024-01-05 11:59:00"},
      {"2024", "1", "5", "오후", "1", "00", "2024-01-05 13:00:00"},
      {"2024", "1", "5", "오후", "11", "59", "2024-01-05 23:59:00"},
      {"2024", "01", "05", "오전", "09", "05", "2024-01-05 09:05:00"},
      {"2024", "1", "5", "오후", "13", "00", ""},
      {"2024", "1", "5", "오전", "24", "00", ""},
      {"2024", "1", "5", "오전", "9", "60", ""},
      {"2024", "2", "29", "오전", "9", "05", "2024-02-29 09:05:00"},
      {"2000", "2", "29", "오전", "9", "05", "2000-02-29 09:05:00"},
      {"2023", "2", "29", "오전", "9", "05", ""},
      {"2100", "2", "29", "오전", "9", "05", ""},
      {"2023", "2", "28", "오후", "9", "05", "2023-02-28 21:05:00"},
      {"2024", "4", "30", "오전", "9", "05", "2024-04-30 09:05:00"},
      {"2024", "4", "31", "오전", "9", "05", ""},
      {"2024", "12", "31", "오후", "11", "59", "2024-12-31 23:59:00"},
      {"2024", "13", "1", "오전", "9", "05", ""},
      {"2024", "0", "10", "오전", "9", "05", ""},
      {"2024", "1", "0", "오전", "9", "05", ""},
      {"2024", "1", "32", "오전", "9", "05", ""},
  };
  for (const Case& c : cases) {
    const std::string date = std::string(c.y) + "년 " + c.m + "월 " + c.d + "일";
    const std::string clock = std::string(c.ampm) + " " + c.h + ":" + c.min;
    // The same date and clock written as a dated line, as a dotted line, and as a dashed header
    // followed by a bracket line; all three must give the same message.
    const std::string texts[] = {
        "방\n" + date + " " + clock + ", A : x\n",
        "방\n" + std::string(c.y) + ". " + c.m + ". " + c.d + ". " + clock + ", A : x\n",
        "방\n--------------- " + date + " ---------------\n[A] [" + clock + "] x\n",
    };
    for (const std::string& text : texts) {
      SCOPED_TRACE(text);
      Parsed p = parse(text);
      EXPECT_EQ(p.messages, (std::vector<Msg>{{"A", "x", c.time}}));
      EXPECT_EQ(p.skipped, 0u);
    }
  }
}

// --- Line breaks -------------------------------------------------------------------------------

TEST(ExportParserLines, WhichCharactersBreakALine) {
  struct Case {
    std::string_view name, separator;
    bool breaks;
  };
  // "LF CR" is two breaks, not one pair, so it leaves an empty line between, which is not counted;
  // the skipped count stays at one, for "y".
  const Case cases[] = {
      {"LF", "\n", true},      {"CR LF", "\r\n", true},   {"CR", "\r", true},
      {"VT", "\v", true},      {"FF", "\f", true},        {"FS", "\x1C", true},
      {"GS", "\x1D", true},    {"RS", "\x1E", true},      {"NEL", "\u0085", true},
      {"LS", "\u2028", true},  {"PS", "\u2029", true},    {"US", "\x1F", false},
      {"TAB", "\t", false},    {"NBSP", "\u00A0", false}, {"NNBSP", "\u202F", false},
      {"LF CR", "\n\r", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sep(c.separator);
    Parsed p = parse("방" + sep + "2024년 1월 5일 오후 2:03, A : x" + sep + "y");
    // When the separator does not break, the whole text is one line, the title. The separator sits
    // inside that line, so trimming leaves it in place.
    EXPECT_EQ(p.title,
              c.breaks ? "방" : "방" + sep + "2024년 1월 5일 오후 2:03, A : x" + sep + "y");
    if (c.breaks) {
      EXPECT_EQ(p.messages, (std::vector<Msg>{{"A", "x", "2024-01-05 14:03:00"}}));
      EXPECT_EQ(p.skipped, 1u);  // "y"
    } else {
      EXPECT_EQ(p.messages, std::vector<Msg>{});
      EXPECT_EQ(p.skipped, 0u);
    }
  }
}

// The examples use LF only, so replacing every LF with another separator must leave title,
// messages and skipped count unchanged.
TEST(ExportParserLines, ExamplesParseAlikeWithEverySeparator) {
  const std::string_view separators[] = {"\r\n", "\r",   "\v",     "\f",     "\x1C",
                                         "\x1D", "\x1E", "\u0085", "\u2028", "\u2029"};
  for (const char* file : {"pc-team.txt", "mobile-dated-family.txt", "mobile-dotted-study.txt"}) {
    const std::string lf = testing::read_text(testing::examples_dir() / file);
    // A CR already in the file would turn the CR LF and CR substitutions into different texts from
    // what the test means.
    ASSERT_EQ(lf.find('\r'), std::string::npos) << file;
    const Parsed expected = parse(lf);
    // Guards against an example that silently fails to parse, which would make the comparisons
    // below pass trivially.
    ASSERT_GT(expected.messages.size(), 10u) << file;
    for (std::string_view sep : separators) {
      SCOPED_TRACE(std::string(file) + " with separator " +
                   ::testing::PrintToString(std::string(sep)));
      Parsed p = parse(replace_all(lf, "\n", sep));
      EXPECT_EQ(p.title, expected.title);
      EXPECT_EQ(p.messages, expected.messages);
      EXPECT_EQ(p.skipped, expected.skipped);
    }
  }
}

// --- Decoding ----------------------------------------------------------------------------------

TEST(ExportParserDecoding, ByteOrderMarkAndInvalidBytes) {
  const std::string kBom = "\xEF\xBB\xBF";
  struct Case {
    const char* name;
    std::string text;
    std::string title;
    std::vector<Msg> messages;
  };
  // Invalid bytes are replaced before lines are found and matched. In "A\xC3 : ..." the lead byte
  // \xC3 is followed by a space, not a continuation byte, so it becomes one U+FFFD and the space
  // still separates sender from colon. \xFF and \xFE are one replacement each. A second BOM is not
  // white space, so it stays at the front of the title.
  const Case cases[] = {
      {"BOM before the title",
       kBom + "개발팀 님과 카카오톡 대화\n2024. 1. 5. 오전 9:05, A : x",
       "개발팀 님과 카카오톡 대화",
       {{"A", "x", "2024-01-05 09:05:00"}}},
      {"BOM before a dated first line",
       kBom + "2024년 1월 5일 오후 2:03, A : x",
       "unknown",
       {{"A", "x", "2024-01-05 14:03:00"}}},
      {"BOM in a file with invalid bytes",
       kBom + "방\n2024년 1월 5일 오후 2:03, A : x\xFFy",
       "방",
       {{"A", "x" + std::string(kFffd) + "y", "2024-01-05 14:03:00"}}},
      {"only the first BOM is dropped", kBom + kBom + "방", kBom + "방", {}},
      {"invalid bytes in sender and body",
       "방\n2024년 1월 5일 오후 2:03, A\xC3 : \xFF\xFEz",
       "방",
       {{"A" + std::string(kFffd), std::string(kFffd) + std::string(kFffd) + "z",
         "2024-01-05 14:03:00"}}},
      {"truncated sequence is one replacement",
       "방\n--- 2024년 1월 5일\n[A] [오전 9:05] x\xE2\x80",
       "방",
       {{"A", "x" + std::string(kFffd), "2024-01-05 09:05:00"}}},
      {"invalid bytes in the title",
       "\xB0\xB3\xB9\xDF\xC6\xC0\n",
       std::string(kFffd) + std::string(kFffd) + std::string(kFffd) + std::string(kFffd) +
           std::string(kFffd) + std::string(kFffd),
       {}},
      // An overlong encoding of LF must not break the line.
      {"overlong LF",
       "방\n2024년 1월 5일 오후 2:03, A : x\xC0\x8Ay",
       "방",
       {{"A", "x" + std::string(kFffd) + std::string(kFffd) + "y", "2024-01-05 14:03:00"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = parse(c.text);
    EXPECT_EQ(p.title, c.title);
    EXPECT_EQ(p.messages, c.messages);
  }
}

// --- The example exports -----------------------------------------------------------------------

TEST(ExportParserExamples, ParseAsCounted) {
  // samples pairs a message index with the message expected at that place in file order.
  struct Case {
    const char* file;
    std::string title;
    std::size_t messages;
    std::uint64_t skipped;
    std::vector<std::pair<std::size_t, Msg>> samples;
  };
  const Case cases[] = {
      {"pc-team.txt",
       "개발팀 님과 카카오톡 대화",
       20,
       4,  // the save date, a notice and a two-line continuation
       {{0,
         {"김민수", "홍길동님 환영합니다! 오늘부터 백엔드 같이 하실 분이에요",
          "2024-03-13 09:12:00"}},
        {3, {"김민수", "내일 오후 3시 회의실A동에서 회의 있어요", "2024-03-13 10:03:00"}},
        {12, {"박지훈", "배포 스크립트 고쳤어요 PR #482 리뷰 부탁드려요", "2024-03-14 00:17:00"}},
        {19, {"박지훈", "이모티콘", "2024-03-15 18:16:00"}}}},
      {"mobile-dated-family.txt",
       "가족 님과 카카오톡 대화",
       17,
       7,  // the save date, three day lines, a notice and a two-line continuation
       {{0, {"엄마", "다들 일어났니?", "2024-05-04 08:40:00"}},
        {10, {"엄마", "할머니 댁 도착했다", "2024-05-05 12:30:00"}},
        {15,
         {"지수", "할머니 댁 가는 길 지도 링크: https://map.kakao.com/link/to/12345",
          "2024-05-06 20:05:00"}}}},
      {"mobile-dotted-study.txt",
       "스터디 모임 님과 카카오톡 대화",
       16,
       3,  // the save date, a notice and a continuation
       {{4, {"이서연", "환영해요 😀", "2024-09-02 19:42:00"}},
        {10,
         {"정현우", "7576 토마토 문제 BFS로 풀었는데 시간초과 나요 ㅠㅠ", "2024-09-03 11:10:00"}},
        {15,
         {"정현우", "다음 주 문제 추천합니다 https://www.acmicpc.net/problem/1697",
          "2024-09-03 22:48:00"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Parsed p = parse(testing::read_text(testing::examples_dir() / c.file));
    EXPECT_EQ(p.title, c.title);
    // An ASSERT rather than an EXPECT, so that the sample indexes below are never used on a vector
    // that is too short.
    ASSERT_EQ(p.messages.size(), c.messages);
    EXPECT_EQ(p.skipped, c.skipped);
    for (const auto& [index, message] : c.samples) EXPECT_EQ(p.messages[index], message);
  }
}

// --- Safe file names ---------------------------------------------------------------------------

TEST(SafeName, Cases) {
  const std::string korean200 = repeat("가", 200);
  const std::string korean116 = repeat("가", 116);
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // The limit counts characters, not bytes: 200 copies of "가" are cut to 116 so that ".txt" brings
  // the name to exactly 120. A name with its own extension keeps it while the stem is cut, and 117
  // "a" plus ".txt" loses one "a". Control characters become `_` before trimming, so the tab and
  // LF in "\t리포트\n" survive as underscores.
  const Case cases[] = {
      {"refused characters, extension case kept", "a:b?.TXT", "a_b_.TXT"},
      {"extension added", "report", "report.txt"},
      {"empty", "", "chat.txt"},
      {"blank", "  \u3000 ", "chat.txt"},
      {"last component of either separator", "dir/sub\\x.txt", "x.txt"},
      {"windows path", "C:\\Users\\me\\대화.txt", "대화.txt"},
      {"every refused character", "a*b\"c<d>e|f:g?h", "a_b_c_d_e_f_g_h.txt"},
      {"control characters",
       "a\x01"
       "b\x1F"
       "c\x7F"
       "d\u0085e\u009F"
       "f\tg.txt",
       "a_b_c_d_e_f_g.txt"},
      {"controls are replaced before trimming", "\t리포트\n", "_리포트_.txt"},
      {"white space trimmed, inner kept", " \u00A0회의 기록.txt\u3000", "회의 기록.txt"},
      {"other extension", "notes.txt.bak", "notes.txt.bak.txt"},
      {"mixed-case extension", "x.TxT", "x.TxT"},
      {"extension only", ".txt", "chat.txt"},
      {"extension only, its case kept", " .TXT ", "chat.TXT"},
      {"stem of dots only", "...txt", "chat.txt"},
      {"dots only", "...", "chat.txt"},
      {"dots after the last separator", "dir/..txt", "chat.txt"},
      {"a dot-file with a stem", ".notes.txt", ".notes.txt"},
      {"invalid bytes", "a\xFF.txt", "a\xEF\xBF\xBD.txt"},
      {"long name keeps its added extension", korean200, korean116 + ".txt"},
      {"long name keeps its own extension", korean200 + ".TXT", korean116 + ".TXT"},
      {"121 characters with extension", repeat("a", 117) + ".txt", repeat("a", 116) + ".txt"},
      {"120 characters with extension", repeat("a", 116) + ".txt", repeat("a", 116) + ".txt"},
      {"118 characters without extension", repeat("a", 118), repeat("a", 116) + ".txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string safe = safe_export_file_name(c.input);
    EXPECT_EQ(safe, c.expected);
    // count_chars counts code points, so three-byte Hangul counts once per character.
    EXPECT_LE(count_chars(safe), 120u);
  }
  // The 200-character name shows the cut reaches the limit exactly, not just stays below it.
  EXPECT_EQ(count_chars(safe_export_file_name(korean200)), 120u);
  // Every safe name is one the inbox takes (std::filesystem's extension, as the inbox reads it),
  // and its own safe name.
  for (const Case& c : cases) {
    const std::string safe = safe_export_file_name(c.input);
    // The extension is read by std::filesystem and lower-cased, as the inbox reads it, so ".TXT"
    // and ".TxT" count as well.
    EXPECT_EQ(to_lower_ascii(path_text(path_from_text(safe).extension())), ".txt") << c.name;
    // Applying the function to its own output must change nothing.
    EXPECT_EQ(safe_export_file_name(safe), safe) << c.name;
  }
}

// --- The bracket matcher against the regex it stands in for ----------------------------------

TEST(BracketLine, MatchesLikeTheRegex) {
  // Each line probes one edge of the pattern: sender bounds, hour and minute digit counts, the
  // 오전/오후 word, which characters count as `\s`, and where `.` stops.
  const std::string lines[] = {
      "[홍길동] [오후 2:03] 안녕하세요",
      "[홍길동][오전 12:00]",
      "[홍길동]\t \f[오후\t\r11:59]  \t body ] [x] ",
      "[ a ] [오후 2:03] b",
      "[a]] [오후 2:03] b",   // the sender ends at the first `]`
      "[] [오후 2:03] b",     // no sender
      "[a] [오후 123:03] b",  // three hour digits
      "[a] [오후 :03] b",
      "[a] [오후 2:3] b",
      "[a] [오후 2:034] b",
      "[a] [오후 2:03 ] b",
      "[a] [오후2:03]b",
      "[a] [PM 2:03] b",
      "[a] [오 2:03] b",
      "[a]\v[오후 2:03] b",      // \s has no vertical tab
      "[a] [오후\u00A02:03] b",  // nor no-break space
      "[a] [오후 2:03]\n\n b",   // line feeds before the body are white space
      "[a] [오후 2:03] b\nc",    // but `.` stops at one inside it
      "[a\nb] [오후 2:03] c",
      "[a] [오후 2:03]",
      "[a] [오후 99:99] x",
      "[a",
      "[",
      "",
      "x[a] [오후 2:03] b",
      "[a] [오후 2:0",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    BracketLine fast, regex;
    // The regex result is the reference; the fast matcher must agree on every line.
    const bool matched = match_bracket_line_regex(line, regex);
    // An ASSERT, so that a disagreement stops before the parts are compared.
    ASSERT_EQ(match_bracket_line(line, fast), matched);
    // When neither matched, `out` is unspecified, so there is nothing to compare.
    if (!matched) continue;
    // The same parts at the same places, not merely equal text.
    for (auto [a, b] : {std::pair{fast.sender, regex.sender}, std::pair{fast.ampm, regex.ampm},
                        std::pair{fast.hour, regex.hour}, std::pair{fast.minute, regex.minute},
                        std::pair{fast.body, regex.body}}) {
      // Equal pointers and sizes prove that both matchers return views into the same bytes of
      // `line`.
      EXPECT_EQ(a.data(), b.data());
      EXPECT_EQ(a.size(), b.size());
    }
  }
}

// Lines, senders and bodies whose edge characters are plain skip the white-space lookups; that
// holds only while Unicode has no white space above U+3000.
TEST(BracketLine, NoUnicodeWhiteSpaceAboveIdeographicSpace) {
  // The loop starts just above U+3000, which is itself white space, and runs through every code
  // point up to U+10FFFF.
  for (char32_t cp = 0x3001; cp <= 0x10FFFF; ++cp) {
    if (is_unicode_white_space(cp)) ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(cp);
  }
}

TEST(ExportParserLayout, UnicodeWhiteSpaceAtTheEdges) {
  struct Case {
    const char* name;
    std::string line;
    Msg expected;
  };
  // Each line carries white space from a different Unicode range at its edges: no-break space,
  // ideographic space, en quad, medium mathematical space, and Ogham space mark. "가", far above
  // U+3000, takes the path that skips the white-space lookups.
  const Case cases[] = {
      {"no-break spaces around the line",
       "\u00A0[홍길동] [오후 2:03] 안녕\u00A0",
       {"홍길동", "안녕", "2024-01-05 14:03:00"}},
      {"ideographic space in the sender",
       "[\u3000홍길동\u3000] [오후 2:03] 안녕",
       {"홍길동", "안녕", "2024-01-05 14:03:00"}},
      {"en quad and medium math space",
       "\u2000[a\u205F] [오전 12:30] b\u1680",
       {"a", "b", "2024-01-05 00:30:00"}},
      {"narrow no-break space in the body stays inside",
       "[a] [오후 12:00] b\u202Fc\u3000",
       {"a", "b\u202Fc", "2024-01-05 12:00:00"}},
      {"blank sender stays as written",
       "[\u3000] [오후 1:00] x",
       {"\u3000", "x", "2024-01-05 13:00:00"}},
      {"last character above U+3000",
       "[가] [오후 1:00] 가나",
       {"가", "가나", "2024-01-05 13:00:00"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The header fixes the date at 2024-01-05, so only the clock varies from case to case.
    Parsed p =
        parse("Room\n--------------- 2024년 1월 5일 금요일 ---------------\n" + c.line + "\n");
    ASSERT_EQ(p.messages.size(), 1u);
    EXPECT_EQ(p.messages[0], c.expected);
    EXPECT_EQ(p.skipped, 0u);
  }
}

TEST(ExportReader, StreamsWhatParseExportReturns) {
  // The inputs cover a full mix of layouts, a bracket line with no header, a dated first line, an
  // empty file, and a file whose first lines are empty CR LF lines.
  const std::string inputs[] = {
      "Room\n--------------- 2024년 1월 5일 금요일 ---------------\n[a] [오후 2:03] x\nmore\n"
      "2024년 1월 6일 오전 9:00, b : y\n2024. 1. 7. 오후 1:00, c : z\n",
      "[a] [오후 2:03] no header yet\n",
      "2024년 1월 6일 오전 9:00, b : first line is a message\n",
      "",
      "\r\n\r\nRoom",
  };
  for (const std::string& input : inputs) {
    // The third hint equals a dated first line, so the rule that drops the first line when it
    // equals the title is checked while streaming too.
    for (const std::optional<std::string>& hint :
         {std::optional<std::string>(), std::optional<std::string>("Room"),
          std::optional<std::string>("2024년 1월 6일 오전 9:00, b : first line is a message")}) {
      SCOPED_TRACE(input + " / " + hint.value_or("(no hint)"));
      Parsed whole = parse(input, hint);
      // The reader gets its own copy of `input`, which stays usable for the next hint.
      ExportReader reader(input, hint);
      EXPECT_EQ(reader.title(), whole.title);
      for (int pass = 0; pass < 2; ++pass) {  // each pass reads the text anew
        std::vector<Msg> streamed;
        // The callback copies each view at once, as the views are only known to point into the
        // reader's text.
        const std::uint64_t skipped = reader.for_each_message([&](const ParsedMessage& m) {
          streamed.push_back(Msg{std::string(m.sender), std::string(m.body),
                                 m.time ? format_message_time(*m.time) : std::string()});
        });
        EXPECT_EQ(streamed, whole.messages);
        EXPECT_EQ(skipped, whole.skipped);
      }
    }
  }
}

TEST(ExportParserTime, StoredForm) {
  struct Case {
    MessageTime time;
    const char* text;
  };
  // The year is padded to four places, with a minus sign taking one of them, as printf's "%04d"
  // would: -5 gives "-005". Longer years are not cut. A month of 100 is printed as is, without any
  // calendar check.
  const Case cases[] = {
      {{2024, 1, 5, 14, 3, 0}, "2024-01-05 14:03:00"},
      {{999, 12, 31, 23, 59, 59}, "0999-12-31 23:59:59"},
      {{0, 1, 1, 0, 0, 0}, "0000-01-01 00:00:00"},
      {{9999, 10, 10, 10, 10, 10}, "9999-10-10 10:10:10"},
      {{12345, 1, 2, 3, 4, 5}, "12345-01-02 03:04:05"},
      {{-5, 1, 2, 3, 4, 5}, "-005-01-02 03:04:05"},
      {{2024, 100, 2, 3, 4, 5}, "2024-100-02 03:04:05"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_message_time(c.time), c.text);
}

// --- Room slugs --------------------------------------------------------------------------------

// The hash parts are the first 8 hex digits of `printf '%s' TITLE | sha1sum`.
TEST(RoomSlug, Cases) {
  // Fifty Hangul characters, more than the 40 a slug core keeps.
  const std::string hangul50 = repeat("가나다라마바사아자차", 5);
  struct Case {
    const char* name;
    std::string title;
    std::string slug;
  };
  // The core is the trimmed title, with every character that is not a letter, number or dash
  // turned into `_`. Runs of `_` collapse, `_` is stripped from the ends, and an empty core
  // becomes "room". The core is cut to 40 characters, then "__" and the hash are appended.
  // Example: 39 "a" plus " b" gives a 41-character core ending "_b"; the cut keeps 39 "a" and the
  // `_`, and "__" then makes "___".
  const Case cases[] = {
      {"hangul", "홍길동", "홍길동__8413234f"},
      {"space becomes _, dash kept", "Team A-1", "Team_A-1__5e077df1"},
      {"only punctuation", "!!!", "room__9a7b006d"},
      {"empty", "", "room__da39a3ee"},
      {"dot", "A.B", "A_B__95f96070"},
      {"comma, same core, other hash", "A,B", "A_B__a1f86715"},
      {"hash of the untrimmed title", "  x", "x__ce1d21f5"},
      {"trimmed title", "x", "x__11f6ad8e"},
      {"unicode white space trimmed", "\u3000홍길동\t", "홍길동__e42e6eed"},
      {"runs of _ and others collapse, ends stripped", "__a  b__", "a_b__de5a5d89"},
      {"_ run inside", "a__b", "a_b__659432c5"},
      {"space then _", "a _b", "a_b__d1f42582"},
      {"_ then space", "a_ b", "a_b__78bb4557"},
      {"dashes are not stripped", "--a--", "--a--__d133a99a"},
      {"letters and numbers of any script", "½ 日本語 Ελλάδα", "½_日本語_Ελλάδα__9024d640"},
      {"emoji", "😀 hi 😀", "hi__6a0a45ca"},
      {"cut to 40 characters", hangul50, repeat("가나다라마바사아자차", 4) + "__e38383eb"},
      // Cutting comes after stripping, so the cut may end on a `_`.
      {"cut after stripping", repeat("a", 39) + " b", repeat("a", 39) + "___fcbd44df"},
      {"invalid bytes are no letters",
       "a\xFF"
       "b",
       "a_b__2b962856"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // room_slug comes from archive/ingest.h; the expected hashes are of the titles as given,
    // untrimmed.
    EXPECT_EQ(room_slug(c.title), c.slug);
  }
}

}  // namespace
}  // namespace murmel
