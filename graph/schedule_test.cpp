/*
 * Exercises detect_candidate, candidate_json, list_schedule and schedule_document against fixed
 * expectations. The detection tests are tables of Case rows run through check(), each row carrying
 * its own sent_at so that relative words are read from a known moment; FixedClock pins now() where
 * sent_at is absent or unreadable. ScheduleListTest ingests chat exports into a fresh temporary
 * archive and reduces each listing to one "room|sender|start_hint|sent_at" string, so that order,
 * filtering, repeat dropping, limits and the scan cap can be compared as plain vectors.
 */
#include "graph/schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "archive/database.h"
#include "archive/ingest.h"
#include "common/text.h"
#include "common/time.h"
#include "tests/archive_testing.h"
#include "tests/testing.h"

namespace murmel {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_text;

// Fixes now() for one test; the test binaries run with TZ=Asia/Seoul.
class FixedClock {
 public:
  explicit FixedClock(TimePoint t) { set_clock_for_testing(t); }
  ~FixedClock() { set_clock_for_testing(std::nullopt); }
  // Copying is deleted so that no copy's destructor can clear the clock override while the
  // original still expects now() to stay fixed.
  FixedClock(const FixedClock&) = delete;
  FixedClock& operator=(const FixedClock&) = delete;
};

// A Seoul wall-clock time (UTC+9, no daylight saving) as a time point.
TimePoint seoul(std::chrono::year_month_day day, std::chrono::hours hour,
                std::chrono::minutes minute = 0min) {
  // Seoul is nine hours ahead of UTC, so subtracting 9h turns a wall-clock reading into the UTC
  // instant: 2025-03-20 01:30 in Seoul becomes 2025-03-19 16:30.
  return std::chrono::sys_days{day} + hour + minute - 9h;
}

// A null pointer becomes nullopt, so the Case tables can write nullptr for an absent sent_at,
// start or place and compare it directly with the optionals a Candidate holds.
std::optional<std::string> opt(const char* text) {
  return text ? std::optional<std::string>(text) : std::nullopt;
}

constexpr const char* kMonday = "2025-03-10 09:00";  // a Monday
// kFriday and kSunday are four and six days after kMonday, in the same Monday-based week, which
// the 다음 주 cases depend on.
constexpr const char* kFriday = "2025-03-14 09:00";
constexpr const char* kSunday = "2025-03-16 09:00";
// Thirty days before this moment is 2025-11-20 10:00, so 11월 20일 10시 stays in 2025 while 9시 59분
// and any January date roll into 2026.
constexpr const char* kYearEnd = "2025-12-20 10:00";

struct Case {
  const char* text;
  const char* sent_at;
  const char* kind;   // nullptr: no candidate
  const char* start;  // nullptr: no start
  const char* place;  // nullptr: no place
  // Ignored when kind is nullptr; otherwise the matched pattern's score plus 0.45, e.g. 0.28 for a
  // timed relative day gives 0.73 and a place adds 0.05.
  double confidence;
};

void check(std::span<const Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " @ " + (c.sent_at ? c.sent_at : "now"));
    auto found = detect_candidate(c.text, "방", "보낸 사람", opt(c.sent_at));
    if (!c.kind) {
      // gtest evaluates the streamed message only when the expectation fails, so *found is
      // dereferenced only when a candidate was actually returned.
      EXPECT_FALSE(found) << dump_compact(candidate_json(*found));
      continue;
    }
    // ASSERT returns from check() alone, so a missing candidate skips the rest of this table but
    // the test still reports the failure.
    ASSERT_TRUE(found);
    EXPECT_STREQ(candidate_kind_text(found->kind), c.kind);
    EXPECT_EQ(found->start, opt(c.start));
    EXPECT_EQ(found->place, opt(c.place));
    // Exact: a confidence is rounded to two decimals, so it must equal the literal.
    EXPECT_EQ(found->confidence, c.confidence);
  }
}

// Scores behind these rows: a month-day time 0.35 (0.80), a timed weekday 0.30 (0.75), a weekday
// day 0.20 (0.65), wording-only deadline 0.22 (0.67). "오늘 날씨 좋다" has a time word but only 8
// characters, no keyword, no full date-time and no deadline, so the gate rejects it; "13월 40일 3시"
// passes the gate through its date-time match, yields no valid date and has no keyword, so nothing
// remains.
TEST(DetectCandidate, DocumentedExamples) {
  const Case cases[] = {
      {"내일 3시 회의", kMonday, "meeting", "2025-03-11 15:00", nullptr, 0.73},
      {"3월 14일 오후 2시 30분 킥오프", kMonday, "meeting", "2025-03-14 14:30", nullptr, 0.80},
      {"다음 주 금요일 워크숍", kMonday, "meeting", "2025-03-21 (시각 미확정)", nullptr, 0.65},
      {"월요일 10시 스탠드업", kMonday, "meeting", "2025-03-10 10:00", nullptr, 0.75},
      {"보고서 금요일까지 제출", kMonday, "deadline", "2025-03-14 (시각 미확정)", nullptr, 0.65},
      {"3월 5일까지 제출해 주세요", kMonday, "deadline", "3월 5일까지", nullptr, 0.67},
      {"1월 5일 3시 사무실 미팅", kYearEnd, "meeting", "2026-01-05 15:00", "사무실", 0.85},
      {"1월 5일 3시 회의실A동 미팅", kYearEnd, "meeting", "2026-01-05 15:00", "회의실A동", 0.85},
      {"확인 부탁드려요", kMonday, "todo", nullptr, nullptr, 0.45},
      {"좋아요", kMonday, nullptr, nullptr, nullptr, 0},
      {"오늘 날씨 좋다", kMonday, nullptr, nullptr, nullptr, 0},
      {"13월 40일 3시", kMonday, nullptr, nullptr, nullptr, 0},
  };
  check(cases);
}

// Without 오전 or 오후, 1–6 become afternoon hours and 7 and up stay as written; 오전 12시 is 0 and 오후
// 12시 is 12. "금요일 오후 회의" has 오후 but no digits, so only the day is known.
TEST(DetectCandidate, HourRule) {
  const Case cases[] = {
      // Day-relative times keep what the hour rule gives, midnight included.
      {"내일 오전 12시 회의", kMonday, "meeting", "2025-03-11 00:00", nullptr, 0.73},
      {"내일 오후 12시 회의", kMonday, "meeting", "2025-03-11 12:00", nullptr, 0.73},
      {"내일 12시 회의", kMonday, "meeting", "2025-03-11 12:00", nullptr, 0.73},
      {"내일 0시 회의", kMonday, "meeting", "2025-03-11 00:00", nullptr, 0.73},
      {"내일 1시 회의", kMonday, "meeting", "2025-03-11 13:00", nullptr, 0.73},
      {"내일 6시 회의", kMonday, "meeting", "2025-03-11 18:00", nullptr, 0.73},
      {"내일 7시 회의", kMonday, "meeting", "2025-03-11 07:00", nullptr, 0.73},
      {"내일 오전 6시 회의", kMonday, "meeting", "2025-03-11 06:00", nullptr, 0.73},
      {"내일오후11시59분회의", kMonday, "meeting", "2025-03-11 23:59", nullptr, 0.73},
      // An impossible hour or minute leaves only the day.
      {"내일 오후 13시 회의", kMonday, "meeting", "2025-03-11 (시각 미확정)", nullptr, 0.63},
      {"내일 24시 회의", kMonday, "meeting", "2025-03-11 (시각 미확정)", nullptr, 0.63},
      {"내일 3시 60분 회의", kMonday, "meeting", "2025-03-11 (시각 미확정)", nullptr, 0.63},
      {"금요일 오후 회의", kMonday, "meeting", "2025-03-14 (시각 미확정)", nullptr, 0.65},
      // With a month and day, an hour of 0 (오전 12시 included) becomes 09:00.
      {"3월 14일 오전 12시 회의", kMonday, "meeting", "2025-03-14 09:00", nullptr, 0.80},
      {"3월 14일 0시 회의", kMonday, "meeting", "2025-03-14 09:00", nullptr, 0.80},
      {"3월 14일 오후 12시 회의", kMonday, "meeting", "2025-03-14 12:00", nullptr, 0.80},
      {"3월 14일 5시 회의", kMonday, "meeting", "2025-03-14 17:00", nullptr, 0.80},
      {"3월 14일 오전 5시 회의", kMonday, "meeting", "2025-03-14 05:00", nullptr, 0.80},
      {"3월14일8시5분 회의", kMonday, "meeting", "2025-03-14 08:05", nullptr, 0.80},
      // ... but an impossible time drops the date altogether.
      {"3월 14일 24시 회의", kMonday, "todo", nullptr, nullptr, 0.45},
      {"3월 14일 오후 12시 61분 회의", kMonday, "todo", nullptr, nullptr, 0.45},
  };
  check(cases);
}

// kMonday minus 30 days is 2025-02-08 09:00, the cut-off these rows probe. For 2월 29일 written on
// 2027-12-20, 2027-03-01 15:00 is before the cut-off and 2028 is a leap year, so it moves there;
// written on 2024-12-20, 2024's own 29 February is kept because 2025 has none.
TEST(DetectCandidate, YearRollOverAndLeapDays) {
  const Case cases[] = {
      {"1월 5일 3시 미팅", kYearEnd, "meeting", "2026-01-05 15:00", nullptr, 0.80},
      {"12월 30일 3시 미팅", kYearEnd, "meeting", "2025-12-30 15:00", nullptr, 0.80},
      {"11월 20일 10시 미팅", kYearEnd, "meeting", "2025-11-20 10:00", nullptr, 0.80},
      {"11월 20일 9시 59분 미팅", kYearEnd, "meeting", "2026-11-20 09:59", nullptr, 0.80},
      // Exactly 30 days before the moment of writing is not yet "before" it.
      {"2월 8일 오전 9시 미팅", kMonday, "meeting", "2025-02-08 09:00", nullptr, 0.80},
      {"2월 8일 오전 8시 59분 미팅", kMonday, "meeting", "2026-02-08 08:59", nullptr, 0.80},
      {"2월 8일 오전 9시 미팅", "2025-03-10 09:00:01", "meeting", "2026-02-08 09:00", nullptr,
       0.80},
      // 29 February: not a date in a common year, so the date pattern yields nothing ...
      {"2월 29일 3시 회의", kMonday, "todo", nullptr, nullptr, 0.45},
      {"2월 29일 3시 회의", "2025-12-20 10:00", "todo", nullptr, nullptr, 0.45},
      {"2월 29일 3시 회의", "2027-01-10 10:00", "todo", nullptr, nullptr, 0.45},
      // ... unless it is next year's and that year is a leap year,
      {"2월 29일 3시 회의", "2027-12-20 10:00", "meeting", "2028-02-29 15:00", nullptr, 0.80},
      // while a leap year's own 29 February stays when next year has none.
      {"2월 29일 3시 회의", "2024-02-10 10:00", "meeting", "2024-02-29 15:00", nullptr, 0.80},
      {"2월 29일 3시 회의", "2024-12-20 10:00", "meeting", "2024-02-29 15:00", nullptr, 0.80},
      // Other impossible days fall through to the next pattern.
      {"4월 31일 3시 말고 금요일에 봐요", kMonday, "meeting", "2025-03-14 (시각 미확정)", nullptr,
       0.65},
  };
  check(cases);
}

// 다음 주 counts 7 − today + target days: Friday (4) to Monday (0) is 3 days, Sunday (6) to Monday is
// 1. Otherwise ((target − today) % 7 + 7) % 7, so 이번 주 월요일 on a Friday is also 3 days ahead, and a
// Friday sender's 금요일 is that same day.
TEST(DetectCandidate, Weekdays) {
  const Case cases[] = {
      // 다음 주 names a day of next week (weeks start on Monday), however late in this week.
      {"다음 주 월요일 10시 회의", kFriday, "meeting", "2025-03-17 10:00", nullptr, 0.75},
      {"다음주 수요일 회의 잡자", kFriday, "meeting", "2025-03-19 (시각 미확정)", nullptr, 0.65},
      {"다음 주 금요일 회의", kFriday, "meeting", "2025-03-21 (시각 미확정)", nullptr, 0.65},
      {"다음 주 일요일 회의", kFriday, "meeting", "2025-03-23 (시각 미확정)", nullptr, 0.65},
      {"다음 주 월요일 회의", kMonday, "meeting", "2025-03-17 (시각 미확정)", nullptr, 0.65},
      {"다음 주 일요일 회의", kMonday, "meeting", "2025-03-23 (시각 미확정)", nullptr, 0.65},
      {"다음 주 월요일 회의", kSunday, "meeting", "2025-03-17 (시각 미확정)", nullptr, 0.65},
      // Without 다음 주 (or with 이번 주) it is the next such day, today included.
      {"월요일 회의 있어요", kFriday, "meeting", "2025-03-17 (시각 미확정)", nullptr, 0.65},
      {"이번 주 월요일 회의", kFriday, "meeting", "2025-03-17 (시각 미확정)", nullptr, 0.65},
      {"이번주 토요일 2시 회의", kFriday, "meeting", "2025-03-15 14:00", nullptr, 0.75},
      {"금요일 오후 3시 회의", kFriday, "meeting", "2025-03-14 15:00", nullptr, 0.75},
      {"일요일 오전 11시 예배 같이 가요", kMonday, "meeting", "2025-03-16 11:00", nullptr, 0.75},
  };
  check(cases);
}

// The date-time pattern is searched first wherever it stands in the text, then weekday, then
// relative day. "금요일   까지" is a deadline because the weekday pattern's trailing spaces belong to
// the match, so 까지 follows at once; the date-time match ends at 시, leaving four spaces that fill
// the four characters looked at. In "금요일 회의 준비 내일까지" the weekday wins and the later deadline
// wording is ignored.
TEST(DetectCandidate, PatternOrderAndKind) {
  const Case cases[] = {
      // A month and day win over an earlier weekday or relative day.
      {"금요일 말고 3월 20일 2시 회의", kMonday, "meeting", "2025-03-20 14:00", nullptr, 0.80},
      {"내일 말고 금요일 3시 회의", kMonday, "meeting", "2025-03-14 15:00", nullptr, 0.75},
      {"모레 4시에 보자", kMonday, "meeting", "2025-03-12 16:00", nullptr, 0.73},
      {"글피 회의 어때요", kMonday, "meeting", "2025-03-13 (시각 미확정)", nullptr, 0.63},
      {"오늘 오후 5시 콜", kMonday, "meeting", "2025-03-10 17:00", nullptr, 0.73},
      // 까지 right after the date or time makes a deadline.
      {"내일 3시까지 보고서 보내주세요", kMonday, "deadline", "2025-03-11 15:00", nullptr, 0.73},
      {"3월 14일 2시 까지 제출", kMonday, "deadline", "2025-03-14 14:00", nullptr, 0.80},
      {"금요일   까지 제출", kMonday, "deadline", "2025-03-14 (시각 미확정)", nullptr, 0.65},
      {"오늘까지 부탁", kMonday, "deadline", "2025-03-10 (시각 미확정)", nullptr, 0.63},
      // Only the next four characters count.
      {"3월 14일 2시    까지 제출", kMonday, "meeting", "2025-03-14 14:00", nullptr, 0.80},
      {"금요일 회의 준비 내일까지", kMonday, "meeting", "2025-03-14 (시각 미확정)", nullptr, 0.65},
      // A deadline by its wording alone keeps that wording.
      {"3월 5일 까지 회의실 예약 부탁", kMonday, "deadline", "3월 5일 까지", "회의실", 0.72},
      {"12월31일까지 정산", kMonday, "deadline", "12월31일까지", nullptr, 0.67},
  };
  check(cases);
}

// Lengths are counted in characters after trimming: "   좋아요   " is 3, "회의 하자" is 5, "회의 하자요" is 6.
// "오늘 날씨가 정말 좋네요 ㅎㅎ" has 16 characters, enough for a time word to pass without a keyword.
TEST(DetectCandidate, Gate) {
  const Case cases[] = {
      {"   좋아요   ", kMonday, nullptr, nullptr, nullptr, 0},
      {"회의 하자", kMonday, nullptr, nullptr, nullptr, 0},  // 5 characters
      {"회의 하자요", kMonday, "todo", nullptr, nullptr, 0.45},
      {"그냥 수다 떠는 중이에요", kMonday, nullptr, nullptr, nullptr, 0},
      // A time word alone needs 12 characters, a keyword, a full date-time or a deadline.
      {"오늘 날씨가 정말 좋네요 ㅎㅎ", kMonday, "meeting", "2025-03-10 (시각 미확정)", nullptr,
       0.63},
      {"3월 14일 2시", kMonday, "meeting", "2025-03-14 14:00", nullptr, 0.80},
      {"3월 5일까지", kMonday, "deadline", "3월 5일까지", nullptr, 0.67},
      // A keyword without any time is a to-do.
      {"회의 자료 공유 부탁해요", kMonday, "todo", nullptr, nullptr, 0.45},
      {"자료 보내 주실 수 있나요", kMonday, "todo", nullptr, nullptr, 0.45},
  };
  check(cases);
}

// RE2 reads UTF-8 by default, so the trailing class takes up to twelve characters, not bytes, and
// stops at a space or comma. Matching is case-sensitive, so "zoom" finds no place. The leftmost
// place word wins: 선릉 before 사무실, scoring 0.35 + 0.05 + 0.45 = 0.85.
TEST(DetectCandidate, Place) {
  const Case cases[] = {
      {"내일 3시 강남역 2번 출구 미팅", kMonday, "meeting", "2025-03-11 15:00", "강남역", 0.78},
      {"내일 3시 강남역,2번출구 미팅", kMonday, "meeting", "2025-03-11 15:00", "강남역", 0.78},
      {"내일 3시 강남역2번출구에서 미팅", kMonday, "meeting", "2025-03-11 15:00",
       "강남역2번출구에서", 0.78},
      // At most twelve characters follow the place word.
      {"내일 3시 Zoom회의실링크가엄청길어서잘려요", kMonday, "meeting", "2025-03-11 15:00",
       "Zoom회의실링크가엄청길어서잘", 0.78},
      {"내일 3시 zoom 회의", kMonday, "meeting", "2025-03-11 15:00", nullptr, 0.73},
      {"줌으로 회의 확인 부탁", kMonday, "todo", nullptr, "줌으로", 0.50},
      {"다음 주 금요일 카페 미팅", kMonday, "meeting", "2025-03-21 (시각 미확정)", "카페", 0.70},
      {"3월 14일 2시 선릉 사무실", kMonday, "meeting", "2025-03-14 14:00", "선릉", 0.85},
      {"내일 카페에서 만나요", kMonday, "meeting", "2025-03-11 (시각 미확정)", "카페에서", 0.68},
  };
  check(cases);
}

// Leading newline, spaces and a trailing tab are trimmed before any field is filled, so title and
// evidence are cut from long_body itself.
TEST(DetectCandidate, FillsTextFieldsFromTrimmedBody) {
  const std::string long_body = "3월 14일 오후 2시 킥오프 " + std::string(300, 'a');
  auto c = detect_candidate("\n  " + long_body + "  \t", "개발팀", "김철수",
                            std::string("2025-03-10 09:00:00"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->title, std::string(take_chars(long_body, 77)) + "…");
  EXPECT_EQ(c->evidence, std::string(take_chars(long_body, 240)));
  EXPECT_EQ(c->room, "개발팀");
  EXPECT_EQ(c->sender, "김철수");
  EXPECT_EQ(c->sent_at, "2025-03-10 09:00:00");

  // Exactly 80 characters stay whole; 81 are cut.
  std::string eighty = "확인 부탁" + std::string(75, '.');
  ASSERT_EQ(count_chars(eighty), 80u);
  EXPECT_EQ(detect_candidate(eighty, "", "", std::nullopt)->title, eighty);
  // 81 characters are cut to 77 plus the one-character ellipsis, 78 in all.
  EXPECT_EQ(count_chars(detect_candidate(eighty + ".", "", "", std::nullopt)->title), 78u);
}

// Each unreadable sent_at below falls back to the clock: too short, 23 characters, month 13, 30
// February, hour 24, or no digits at all. The T form reads because separators are not checked.
// sent_at is copied into the candidate unchanged either way.
TEST(DetectCandidate, BaseMomentFromSentAtElseLocalClock) {
  // 2025-03-20 01:30 in Seoul is still 19 March in UTC.
  FixedClock clock(seoul(std::chrono::year{2025} / 3 / 20, 1h, 30min));
  struct {
    std::optional<std::string> sent_at;
    const char* tomorrow;
  } cases[] = {
      {"2025-03-10 09:00", "2025-03-11 15:00"},
      {"2025-03-10 23:59:59", "2025-03-11 15:00"},
      {"2025-03-10T09:00", "2025-03-11 15:00"},
      {std::nullopt, "2025-03-21 15:00"},
      {"", "2025-03-21 15:00"},
      {"2025-03-10", "2025-03-21 15:00"},
      {"2025-03-10 09:00:00.000", "2025-03-21 15:00"},
      {"2025-13-10 09:00", "2025-03-21 15:00"},
      {"2025-02-30 09:00", "2025-03-21 15:00"},
      {"2025-03-10 24:00", "2025-03-21 15:00"},
      {"어제 아침 아홉 시쯤에", "2025-03-21 15:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent_at.value_or("(none)"));
    auto found = detect_candidate("내일 3시 회의", "", "", c.sent_at);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->start, c.tomorrow);
    EXPECT_EQ(found->sent_at, c.sent_at);
  }
}

// The two invalid bytes are replaced by U+FFFD before matching, so detection still works and the
// stored texts are valid UTF-8.
TEST(DetectCandidate, InvalidUtf8IsReadWithReplacements) {
  auto c = detect_candidate("내일 3시 회의 \xff\xfe", "", "", std::string(kMonday));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->start, "2025-03-11 15:00");
  EXPECT_TRUE(is_valid_utf8(c->title));
  EXPECT_TRUE(is_valid_utf8(c->evidence));
}

// The meeting scores 0.28 for a timed relative day plus 0.05 for 카페 plus 0.45, giving 0.78.
TEST(CandidateJson, KeysInOrderAndAbsentValuesNull) {
  auto todo = detect_candidate("확인 부탁드려요", "방", "나", std::nullopt);
  ASSERT_TRUE(todo);
  EXPECT_EQ(dump_compact(candidate_json(*todo)),
            R"({"title":"확인 부탁드려요","start_hint":null,"location_hint":null,"room":"방",)"
            R"("sender":"나","sent_at":null,"evidence":"확인 부탁드려요","confidence":0.45,)"
            R"("kind":"todo"})");
  auto meeting = detect_candidate("내일 3시 카페 미팅", "방", "나", std::string(kMonday));
  ASSERT_TRUE(meeting);
  EXPECT_EQ(dump_compact(candidate_json(*meeting)),
            R"({"title":"내일 3시 카페 미팅","start_hint":"2025-03-11 15:00",)"
            R"("location_hint":"카페","room":"방","sender":"나","sent_at":"2025-03-10 09:00",)"
            R"("evidence":"내일 3시 카페 미팅","confidence":0.78,"kind":"meeting"})");
}

// ---------------------------------------------------------------------------------------------
// Listing over an archive.

class ScheduleListTest : public ::testing::Test {
 protected:
  // Ingests an export of `title` whose lines read "YYYY년 M월 D일 오전 H:MM, who : what".
  void room(const std::string& title, const std::vector<std::string>& lines) {
    // Each call ingests into the same temporary folder, so calling it again with a title already
    // used adds to that room.
    testing::ingest_room(dir_.path(), title, lines);
  }

  // Two rooms with repeated announcements; 라's message has an impossible date, so no time.
  void fixture() {
    // 라's message has no sent_at, so its 모레 is read from clock_, 2025-03-20, giving 03-22, and it
    // sorts after every timed message.
    room("팀 A", {
                     "2025년 3월 1일 오전 10:00, 가 : 3월 14일 2시 킥오프 미팅",
                     "2025년 3월 2일 오전 10:00, 나 : 3월 14일 2시 킥오프 미팅",
                     "2025년 3월 3일 오전 10:00, 가 : 확인 부탁드려요",
                     "2025년 3월 4일 오전 10:00, 나 : 확인 부탁드려요",
                     "2025년 3월 5일 오전 10:00, 가 : 내일 3시 회의",
                     "2025년 3월 6일 오전 10:00, 가 : 내일 3시 회의",
                     "2025년 3월 7일 오전 10:00, 다 : 좋아요",
                     "2025년 3월 7일 오전 10:00, 다 : 확인했습니다 감사해요",
                     "2025년 3월 7일 오전 10:00, 다 : 금요일 회의 준비해 주세요",
                     "2025년 2월 30일 오전 10:00, 라 : 모레 회의 잡아요",
                 });
    room("팀 B", {"2025년 3월 5일 오후 12:00, 가 : 3월 14일 2시 킥오프 미팅"});
  }

  // "room|sender|start_hint|sent_at" per candidate, "-" for null.
  static std::vector<std::string> summary(const std::vector<Json>& candidates) {
    std::vector<std::string> out;
    for (const Json& c : candidates) {
      auto text = [](const Json& v) {
        // Null start_hint and sent_at show as "-", so absent values stay comparable as text.
        return v.is_null() ? std::string("-") : v.get<std::string>();
      };
      out.push_back(text(c["room"]) + "|" + text(c["sender"]) + "|" + text(c["start_hint"]) + "|" +
                    text(c["sent_at"]));
    }
    return out;
  }

  std::vector<std::string> listed(const std::optional<std::string>& room, std::int64_t limit) {
    auto result = list_schedule(data(), room, limit);
    // A failed listing is recorded but still yields an empty vector, so the caller's comparison
    // also fails instead of the test aborting.
    EXPECT_TRUE(result) << result.error();
    return result ? summary(*result) : std::vector<std::string>{};
  }

  const std::filesystem::path& data() const { return dir_.path(); }

  // now() for messages without a time.
  FixedClock clock_{seoul(std::chrono::year{2025} / 3 / 20, 12h)};
  // Each test gets a fresh folder with no archive until room() is called, which the no-database
  // test relies on.
  TempDir dir_;
};

// Newest message first (same minute: later message first); untimed messages last; a repeat of a
// newer announcement in the same room is dropped, while the same words in another room or with
// another resolved start stay.
const std::vector<std::string> kAllRooms = {
    "팀 A|다|2025-03-07 (시각 미확정)|2025-03-07 10:00:00",
    "팀 A|다|-|2025-03-07 10:00:00",
    "팀 A|가|2025-03-07 15:00|2025-03-06 10:00:00",
    "팀 B|가|2025-03-14 14:00|2025-03-05 12:00:00",
    "팀 A|가|2025-03-06 15:00|2025-03-05 10:00:00",
    "팀 A|나|-|2025-03-04 10:00:00",
    "팀 A|나|2025-03-14 14:00|2025-03-02 10:00:00",
    "팀 A|라|2025-03-22 (시각 미확정)|-",
};

TEST_F(ScheduleListTest, NewestFirstWithRepeatsDropped) {
  fixture();
  // 좋아요 gives no candidate; 3월 3일's 확인 부탁드려요 repeats 3월 4일's in the same room with no start and is
  // dropped, as is 3월 1일's kickoff behind 3월 2일's; 팀 B's kickoff differs by room, and 3월 5일's 내일
  // 3시 회의 resolves to 03-06 rather than 03-07, so both stay.
  EXPECT_EQ(listed(std::nullopt, 100), kAllRooms);
}

TEST_F(ScheduleListTest, LimitCountsEmittedCandidatesAndIsAtLeastOne) {
  fixture();
  using V = std::vector<std::string>;
  // The limit counts emitted candidates, not scanned messages: with 3 the scan still passes over
  // messages that yield nothing.
  EXPECT_EQ(listed(std::nullopt, 0), V(kAllRooms.begin(), kAllRooms.begin() + 1));
  EXPECT_EQ(listed(std::nullopt, -7), V(kAllRooms.begin(), kAllRooms.begin() + 1));
  EXPECT_EQ(listed(std::nullopt, 3), V(kAllRooms.begin(), kAllRooms.begin() + 3));
  EXPECT_EQ(listed(std::nullopt, 8), kAllRooms);
}

TEST_F(ScheduleListTest, RoomByExactTitleOrSlug) {
  fixture();
  std::vector<std::string> room_a;
  for (const auto& line : kAllRooms) {
    if (line.starts_with("팀 A|")) room_a.push_back(line);
  }
  EXPECT_EQ(listed(std::string("팀 B"), 100),
            std::vector<std::string>{"팀 B|가|2025-03-14 14:00|2025-03-05 12:00:00"});
  // With two rooms the listing goes through one cursor per room, merged by the heap.
  EXPECT_EQ(listed(room_slug("팀 A"), 100), room_a);
  EXPECT_EQ(listed(std::string("팀 A"), 2),
            std::vector<std::string>(room_a.begin(), room_a.begin() + 2));
  // Only exact keys: a part of a title or an unknown room finds nothing.
  EXPECT_TRUE(listed(std::string("팀"), 100).empty());
  EXPECT_TRUE(listed(std::string("없는 방"), 100).empty());
}

TEST_F(ScheduleListTest, RepeatsAreJudgedByTheFirstFortyCharacters) {
  const std::string same40(40, 'x');
  const std::string other40 = std::string(39, 'x') + "y";
  // The first 40 characters of 가's and 나's messages are equal, so the older 가 is dropped; 다's
  // differs in the fortieth character and stays.
  room("팀 C", {
                   "2025년 3월 1일 오전 10:00, 가 : " + same40 + "1 확인 부탁",
                   "2025년 3월 2일 오전 10:00, 나 : " + same40 + "2 확인 부탁",
                   "2025년 3월 3일 오전 10:00, 다 : " + other40 + "3 확인 부탁",
               });
  EXPECT_EQ(listed(std::nullopt, 100), (std::vector<std::string>{"팀 C|다|-|2025-03-03 10:00:00",
                                                                 "팀 C|나|-|2025-03-02 10:00:00"}));
}

TEST_F(ScheduleListTest, LooksAtTheNewestFiveThousandMessagesOnly) {
  // The meeting message is the oldest; with 4999 newer messages it is exactly the 5000th and still
  // scanned.
  std::vector<std::string> lines = {"2025년 3월 1일 오전 10:00, 가 : 내일 3시 회의"};
  for (int i = 0; i < 4999; ++i) {
    lines.push_back("2025년 3월 2일 오전 10:00, 나 : ㅋㅋ " + std::to_string(i));
  }
  room("수다방", lines);
  EXPECT_EQ(listed(std::nullopt, 30).size(), 1u);
  EXPECT_EQ(listed(std::string("수다방"), 30).size(), 1u);
  // One more message pushes the meeting to 5001st, past kScheduleScanMessages, so both listings
  // come back empty.
  room("수다방", {"2025년 3월 3일 오전 10:00, 나 : ㅋㅋ 마지막"});
  EXPECT_TRUE(listed(std::nullopt, 30).empty());
  EXPECT_TRUE(listed(std::string("수다방"), 30).empty());
}

TEST_F(ScheduleListTest, DocumentClampsTheLimitToOneToTwoHundred) {
  std::vector<std::string> lines;
  // The number suffix falls within the first 40 characters, so each of the 210 to-dos has its own
  // key and none are dropped as repeats.
  for (int i = 0; i < 210; ++i) {
    lines.push_back("2025년 3월 1일 오전 10:00, 가 : 확인 부탁 " + std::to_string(i));
  }
  room("할 일", lines);
  struct {
    std::int64_t limit;
    std::size_t count;
  } cases[] = {{500, 200}, {201, 200}, {200, 200}, {30, 30}, {1, 1}, {0, 1}, {-1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto document = schedule_document(data(), std::nullopt, c.limit);
    ASSERT_TRUE(document) << document.error();
    std::vector<std::string> keys;
    for (auto it = document->begin(); it != document->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "count", "candidates"}));
    EXPECT_EQ((*document)["ok"], true);
    EXPECT_EQ((*document)["count"], c.count);
    ASSERT_TRUE((*document)["candidates"].is_array());
    EXPECT_EQ((*document)["candidates"].size(), c.count);
  }
  // The newest message comes first; same minute, so the later line.
  auto first = schedule_document(data(), std::string("할 일"), 1);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["candidates"][0]["title"], "확인 부탁 209");
}

TEST_F(ScheduleListTest, WithoutDatabaseNothingIsListedOrCreated) {
  const auto missing = data() / "nowhere";
  auto list = list_schedule(missing, std::nullopt, 30);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  // data() exists but nothing was ingested, so there is no archive file here either.
  auto in_room = list_schedule(data(), std::string("팀 A"), 30);
  ASSERT_TRUE(in_room);
  EXPECT_TRUE(in_room->empty());
  auto document = schedule_document(missing, std::nullopt, 30);
  ASSERT_TRUE(document);
  EXPECT_EQ(dump_compact(*document), R"({"ok":true,"count":0,"candidates":[]})");
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_FALSE(std::filesystem::exists(archive_path(data())));
}

TEST_F(ScheduleListTest, DatabaseErrorIsReported) {
  // The file exists, so opening is attempted, and SQLite rejects bytes that are not a database;
  // schedule_document passes that error through.
  write_text(archive_path(data()), std::string(4096, 'z'));
  auto list = list_schedule(data(), std::nullopt, 30);
  ASSERT_FALSE(list);
  EXPECT_FALSE(list.error().empty());
  EXPECT_FALSE(schedule_document(data(), std::nullopt, 30));
}

}  // namespace
}  // namespace murmel
