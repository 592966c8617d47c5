#include "graph/schedule.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>

#include "archive/database.h"
#include "archive/rooms.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/local_time.h"

namespace murmel {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

constexpr int kMaxGroups = 8;

struct Pattern {
  explicit Pattern(const char* text) : re(text) {
    groups = std::min(re.NumberOfCapturingGroups() + 1, kMaxGroups);
  }
  // Index of a named group, -1 when the pattern has none of that name.
  int group(const char* name) const {
    const auto& names = re.NamedCapturingGroups();
    auto it = names.find(name);
    return it == names.end() ? -1 : it->second;
  }
  RE2 re;
  int groups = 1;
};

// RE2's defaults are what these need: UTF-8, case-sensitive, leftmost-first alternation, and
// ASCII \d and \s.
struct Patterns {
  Pattern date_time{
      R"((?P<m>\d{1,2})\s*월\s*(?P<d>\d{1,2})\s*일(?:\s*(?P<ampm>오전|오후))?\s*(?P<h>\d{1,2})\s*시(?:\s*(?P<min>\d{1,2})\s*분)?)"};
  Pattern weekday{
      R"((?P<rel>이번\s*주|다음\s*주)?\s*(?P<dow>월|화|수|목|금|토|일)요일(?:\s*(?P<ampm>오전|오후))?\s*(?:(?P<h>\d{1,2})\s*시(?:\s*(?P<min>\d{1,2})\s*분)?)?)"};
  Pattern relative_day{
      R"((?P<rel>오늘|내일|모레|글피)(?:\s*(?P<ampm>오전|오후))?\s*(?:(?P<h>\d{1,2})\s*시(?:\s*(?P<min>\d{1,2})\s*분)?)?)"};
  Pattern deadline{
      R"((?P<m>\d{1,2})\s*월\s*(?P<d>\d{1,2})\s*일\s*까지|(?P<rel>오늘|내일|금요일|월요일)\s*까지)"};
  Pattern place{R"((강남|역삼|선릉|서울역|회의실|줌|Zoom|디스코드|카페|사무실)[^\s,]{0,12})"};
  Pattern keyword{
      R"((미팅|회의|만나|보자|약속|콜|스탠드업|킥오프|면접|수업|강의|마감|제출|보내|확인))"};
};

// A function-local static: concurrent first calls compile the patterns once.
const Patterns& patterns() {
  static const Patterns instance;
  return instance;
}

// The first match of one pattern in the text, or none.
struct Found {
  bool matched = false;
  std::array<re2::StringPiece, kMaxGroups> groups{};
  std::size_t end = 0;  // byte offset just past the match

  explicit operator bool() const { return matched; }
  bool has(int index) const {
    return matched && index >= 0 && index < kMaxGroups &&
           groups[static_cast<std::size_t>(index)].data() != nullptr;
  }
  std::string_view get(int index) const {
    if (!has(index)) return {};
    const auto& piece = groups[static_cast<std::size_t>(index)];
    return {piece.data(), piece.size()};
  }
};

// Searches each pattern at most once per message, and only when a step asks for it, so that the
// cheap gate decides most messages.
class Searches {
 public:
  explicit Searches(std::string_view text) : text_(text) {}

  const Found& date_time() { return find(0, patterns().date_time); }
  const Found& weekday() { return find(1, patterns().weekday); }
  const Found& relative_day() { return find(2, patterns().relative_day); }
  const Found& deadline() { return find(3, patterns().deadline); }
  const Found& place() { return find(4, patterns().place); }
  const Found& keyword() { return find(5, patterns().keyword); }

 private:
  const Found& find(std::size_t slot, const Pattern& pattern) {
    auto& found = found_[slot];
    if (!found) {
      found.emplace();
      found->matched =
          pattern.re.Match(re2::StringPiece(text_.data(), text_.size()), 0, text_.size(),
                           RE2::UNANCHORED, found->groups.data(), pattern.groups);
      if (found->matched) {
        found->end = static_cast<std::size_t>(found->groups[0].data() - text_.data()) +
                     found->groups[0].size();
      }
    }
    return *found;
  }

  std::string_view text_;
  std::array<std::optional<Found>, 6> found_;
};

// A local wall-clock moment; no time zone is involved because every input is already local.
struct Moment {
  sys_days day;
  int hour = 0, minute = 0, second = 0;

  std::int64_t seconds() const {
    return static_cast<std::int64_t>(day.time_since_epoch().count()) * 86400 + hour * 3600 +
           minute * 60 + second;
  }
};

std::int64_t seconds_at(sys_days day, int hour, int minute) {
  return Moment{day, hour, minute, 0}.seconds();
}

std::optional<sys_days> valid_date(int year, unsigned month, unsigned day) {
  std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{month},
                                   std::chrono::day{day}};
  if (!date.ok()) return std::nullopt;
  return sys_days{date};
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The decimal value of ASCII digits (the patterns capture at most two), or nullopt.
std::optional<int> digits_value(std::string_view text) {
  if (text.empty() || text.size() > 4) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// `YYYY-MM-DD HH:MM` with optional `:SS`: digits at the fixed positions; the separators are not
// looked at, so the `T` form reads too. Anything else, or an impossible date or time, is nullopt.
std::optional<Moment> read_moment(std::string_view text) {
  if (text.size() < 16 || text.size() > 19) return std::nullopt;
  auto field = [&](std::size_t pos, std::size_t len) {
    return digits_value(text.substr(pos, len));
  };
  auto year = field(0, 4), month = field(5, 2), day = field(8, 2), hour = field(11, 2),
       minute = field(14, 2);
  std::optional<int> second = 0;
  if (text.size() == 19) second = field(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  auto date = valid_date(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  if (!date || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  return Moment{*date, *hour, *minute, *second};
}

Moment local_now() {
  const LocalTime local = platform::local_time(now());
  auto date =
      valid_date(local.year, static_cast<unsigned>(local.month), static_cast<unsigned>(local.day));
  return Moment{date.value_or(sys_days{}), local.hour, local.minute, std::min(local.second, 59)};
}

// Monday = 0 … Sunday = 6.
int weekday_index(sys_days day) {
  return static_cast<int>(std::chrono::weekday{day}.iso_encoding()) - 1;
}

std::string day_text(sys_days day) {
  std::chrono::year_month_day date{day};
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return buffer;
}

std::string minute_text(sys_days day, int hour, int minute) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, " %02d:%02d", hour, minute);
  return day_text(day) + buffer;
}

// The hour from 오전/오후 and the digits. Without either word, 1–6 are taken as afternoon hours,
// since meetings are rarely set before seven in the morning. Above 23 means no valid time.
std::optional<int> read_hour(std::string_view ampm, std::string_view digits, bool has_digits) {
  if (!has_digits) return std::nullopt;
  auto hour = digits_value(digits);
  if (!hour) return std::nullopt;
  if (ampm == "오후") return *hour == 12 ? 12 : *hour + 12;
  if (ampm == "오전") return *hour == 12 ? 0 : *hour;
  return (*hour >= 1 && *hour <= 6) ? *hour + 12 : *hour;
}

struct Dated {
  std::string start;
  double score = 0;
};

std::optional<Dated> from_date_time(const Found& found, const Moment& base) {
  static const Pattern& p = patterns().date_time;
  static const int m_group = p.group("m"), d_group = p.group("d"), ampm_group = p.group("ampm"),
                   h_group = p.group("h"), min_group = p.group("min");
  auto month = digits_value(found.get(m_group));
  auto day = digits_value(found.get(d_group));
  if (!month || !day) return std::nullopt;
  auto hour = read_hour(found.get(ampm_group), found.get(h_group), found.has(h_group));
  // A date with a nonsensical hour still names a day; nine o'clock is the working day's start.
  int h = (!hour || *hour == 0) ? 9 : *hour;
  std::optional<int> read_minute = found.has(min_group) ? digits_value(found.get(min_group)) : 0;
  if (!read_minute || h > 23 || *read_minute > 59) return std::nullopt;
  const int minute = *read_minute;

  const int year = static_cast<int>(std::chrono::year_month_day{base.day}.year());
  const auto m = static_cast<unsigned>(*month), d = static_cast<unsigned>(*day);
  const std::int64_t earliest = base.seconds() - 30 * 86400;
  std::optional<sys_days> date = valid_date(year, m, d);
  if (date) {
    if (seconds_at(*date, h, minute) < earliest) {
      // A date well in the past most likely means next year; 29 February may not exist then.
      if (auto next = valid_date(year + 1, m, d)) date = next;
    }
  } else if (m == 2 && d == 29) {
    // 29 February written in a common year: it is next year's when that year is a leap year and
    // this year's would have been past already (29 February would fall right before 1 March).
    auto next = valid_date(year + 1, 2, 29);
    auto march_first = valid_date(year, 3, 1);
    if (next && march_first && seconds_at(*march_first, h, minute) < earliest) date = next;
  }
  if (!date) return std::nullopt;
  return Dated{minute_text(*date, h, minute), 0.35};
}

// The start on a known day: with a time when one can be read, else the day marked as such.
Dated on_day(sys_days day, const Found& found, int ampm_group, int h_group, int min_group,
             double timed_score, double day_score) {
  auto hour = read_hour(found.get(ampm_group), found.get(h_group), found.has(h_group));
  std::optional<int> minute = found.has(min_group) ? digits_value(found.get(min_group)) : 0;
  if (hour && minute && *hour <= 23 && *minute <= 59) {
    return Dated{minute_text(day, *hour, *minute), timed_score};
  }
  return Dated{day_text(day) + " (시각 미확정)", day_score};
}

Dated from_weekday(const Found& found, const Moment& base) {
  static const Pattern& p = patterns().weekday;
  static const int rel_group = p.group("rel"), dow_group = p.group("dow"),
                   ampm_group = p.group("ampm"), h_group = p.group("h"), min_group = p.group("min");
  static constexpr std::array<std::string_view, 7> kDays = {"월", "화", "수", "목",
                                                            "금", "토", "일"};
  const int target =
      static_cast<int>(std::find(kDays.begin(), kDays.end(), found.get(dow_group)) - kDays.begin());
  const int today = weekday_index(base.day);
  sys_days date;
  if (found.get(rel_group).starts_with("다음")) {
    // The named day of next week, weeks starting on Monday: 다음 주 월요일 said on a Friday is
    // three days away, not ten.
    date = base.day + days{7 - today + target};
  } else {
    // This week's or, once it has passed, the coming one; today counts.
    date = base.day + days{((target - today) % 7 + 7) % 7};
  }
  return on_day(date, found, ampm_group, h_group, min_group, 0.30, 0.20);
}

Dated from_relative_day(const Found& found, const Moment& base) {
  static const Pattern& p = patterns().relative_day;
  static const int rel_group = p.group("rel"), ampm_group = p.group("ampm"), h_group = p.group("h"),
                   min_group = p.group("min");
  static constexpr std::array<std::string_view, 4> kWords = {"오늘", "내일", "모레", "글피"};
  const auto offset =
      std::find(kWords.begin(), kWords.end(), found.get(rel_group)) - kWords.begin();
  return on_day(base.day + days{offset}, found, ampm_group, h_group, min_group, 0.28, 0.18);
}

// "…까지" right after a date or time makes it a deadline rather than a meeting. Only a few
// characters are looked at so that a 까지 later in the sentence does not count.
CandidateKind kind_after(std::string_view text, std::size_t end) {
  std::string_view next = take_chars(text.substr(end), 4);
  std::size_t pos = 0;
  while (pos < next.size()) {
    std::size_t after = pos;
    if (!is_unicode_white_space(next_code_point(next, after))) break;
    pos = after;
  }
  return next.substr(pos).starts_with("까지") ? CandidateKind::kDeadline : CandidateKind::kMeeting;
}

double round_to_hundredths(double value) {
  return std::round(value * 100.0) / 100.0;
}

std::optional<Candidate> detect_in(std::string_view text, std::string_view room,
                                   std::string_view sender,
                                   const std::optional<std::string>& sent_at) {
  const std::size_t length = count_chars(text);
  if (length < 6) return std::nullopt;

  Searches search(text);
  const bool timed = search.date_time() || search.weekday() || search.relative_day();
  if (timed) {
    if (!(length >= 12 || search.keyword() || search.date_time() || search.deadline())) {
      return std::nullopt;
    }
  } else if (!(search.deadline() || search.keyword())) {
    return std::nullopt;
  }

  std::optional<Moment> read = sent_at ? read_moment(*sent_at) : std::nullopt;
  const Moment base = read ? *read : local_now();

  std::optional<std::string> start;
  CandidateKind kind = CandidateKind::kTodo;
  double score = 0;
  // The first pattern that yields a date wins; an impossible month and day fall through.
  std::optional<Dated> dated;
  std::size_t end = 0;
  if (search.date_time()) {
    dated = from_date_time(search.date_time(), base);
    end = search.date_time().end;
  }
  if (!dated && search.weekday()) {
    dated = from_weekday(search.weekday(), base);
    end = search.weekday().end;
  }
  if (!dated && search.relative_day()) {
    dated = from_relative_day(search.relative_day(), base);
    end = search.relative_day().end;
  }
  if (dated) {
    start = std::move(dated->start);
    score = dated->score;
    kind = kind_after(text, end);
  } else if (search.deadline()) {
    start = std::string(search.deadline().get(0));
    kind = CandidateKind::kDeadline;
    score = 0.22;
  } else if (!search.keyword()) {
    return std::nullopt;
  }

  Candidate candidate;
  if (const Found& place = search.place()) {
    candidate.place = std::string(place.get(0));
    score += 0.05;
  }
  candidate.title = length > 80 ? std::string(take_chars(text, 77)) + "…" : std::string(text);
  candidate.room = std::string(room);
  candidate.sender = std::string(sender);
  candidate.evidence = std::string(take_chars(text, 240));
  candidate.start = std::move(start);
  candidate.sent_at = sent_at;
  candidate.kind = kind;
  candidate.confidence = round_to_hundredths(std::min(score + 0.45, 0.95));
  return candidate;
}

bool archive_exists(const std::filesystem::path& data_folder) {
  std::error_code ec;
  return std::filesystem::exists(archive_path(data_folder), ec);
}

}  // namespace

const char* candidate_kind_text(CandidateKind kind) {
  switch (kind) {
    case CandidateKind::kMeeting:
      return "meeting";
    case CandidateKind::kDeadline:
      return "deadline";
    case CandidateKind::kTodo:
      return "todo";
  }
  return "todo";
}

std::optional<Candidate> detect_candidate(std::string_view body, std::string_view room,
                                          std::string_view sender,
                                          const std::optional<std::string>& sent_at) {
  if (!is_valid_utf8(body)) {
    std::string repaired = decode_utf8_lossy(body);
    return detect_in(trim_unicode(repaired), room, sender, sent_at);
  }
  return detect_in(trim_unicode(body), room, sender, sent_at);
}

Json candidate_json(const Candidate& candidate) {
  auto optional_text = [](const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
  };
  return Json{{"title", candidate.title},
              {"start_hint", optional_text(candidate.start)},
              {"location_hint", optional_text(candidate.place)},
              {"room", candidate.room},
              {"sender", candidate.sender},
              {"sent_at", optional_text(candidate.sent_at)},
              {"evidence", candidate.evidence},
              {"confidence",
               std::isfinite(candidate.confidence) ? Json(candidate.confidence) : Json(nullptr)},
              {"kind", candidate_kind_text(candidate.kind)}};
}

namespace {

// Rows newest first as `ORDER BY sent_at DESC, id DESC` orders them: a missing time last, then a
// number before text (SQLite's order of storage classes), text by its bytes.
struct RowOrder {
  int storage = 0;  // 0 NULL, 1 number, 2 text, 3 bytes
  double number = 0;
  std::string bytes;
  std::int64_t id = 0;
};

bool newer(const RowOrder& a, const RowOrder& b) {
  if (a.storage != b.storage) return a.storage > b.storage;
  if (a.storage == 1 && a.number != b.number) return a.number > b.number;
  if ((a.storage == 2 || a.storage == 3) && a.bytes != b.bytes) return a.bytes > b.bytes;
  return a.id > b.id;
}

// One room's messages, newest first, read through its (room_id, sent_at) index as they are
// needed: merging the rooms' lists finds the archive's newest messages without sorting all of
// them.
struct RoomCursor {
  db::Statement statement;
  std::string title;
  RowOrder order;

  Result<bool> advance() {
    MURMEL_ASSIGN_OR_RETURN(bool has_row, statement.step());
    if (!has_row) return false;
    switch (statement.column_type(2)) {
      case SQLITE_NULL:
        order.storage = 0;
        break;
      case SQLITE_INTEGER:
      case SQLITE_FLOAT:
        order.storage = 1;
        order.number = statement.column_double(2);
        break;
      case SQLITE_TEXT:
        order.storage = 2;
        order.bytes = statement.column_bytes(2);
        break;
      default:
        order.storage = 3;
        order.bytes = statement.column_bytes(2);
        break;
    }
    order.id = statement.column_int(3);
    return true;
  }
};

// Beyond this many rooms, one sort of the archive costs less than a cursor per room.
constexpr std::size_t kMaxRoomCursors = 256;

}  // namespace

Result<std::vector<Json>> list_schedule(const std::filesystem::path& data_folder,
                                        const std::optional<std::string>& room,
                                        std::int64_t limit) {
  std::vector<Json> out;
  if (!archive_exists(data_folder)) return out;
  MURMEL_ASSIGN_OR_RETURN(auto connection, open_archive_readonly(data_folder));
  // The cursors read one state of the archive.
  MURMEL_ASSIGN_OR_RETURN(auto reading, db::Transaction::begin(connection, "BEGIN"));

  MURMEL_ASSIGN_OR_RETURN(auto rooms,
                          room ? rooms_named(connection, *room) : all_rooms(connection));
  std::vector<std::unique_ptr<RoomCursor>> cursors;
  std::optional<db::Statement> sorted;
  if (rooms.size() <= kMaxRoomCursors) {
    for (auto& [id, slug, title] : rooms) {
      MURMEL_ASSIGN_OR_RETURN(
          auto statement, connection.prepare("SELECT body, sender, sent_at, id FROM messages "
                                             "WHERE room_id = ?1 ORDER BY sent_at DESC, id DESC"));
      statement.bind(1, id);
      auto cursor =
          std::make_unique<RoomCursor>(RoomCursor{std::move(statement), std::move(title), {}});
      MURMEL_ASSIGN_OR_RETURN(bool has_row, cursor->advance());
      if (has_row) cursors.push_back(std::move(cursor));
    }
  } else {
    std::string sql =
        "SELECT m.body, m.sender, m.sent_at, r.title AS room FROM messages m "
        "JOIN rooms r ON r.id = m.room_id";
    sql += room ? " WHERE r.title = ?1 OR r.slug = ?1 ORDER BY m.sent_at DESC, m.id DESC LIMIT ?2"
                : " ORDER BY m.sent_at DESC, m.id DESC LIMIT ?1";
    MURMEL_ASSIGN_OR_RETURN(auto statement, connection.prepare(sql));
    if (room) {
      statement.bind_all(*room, kScheduleScanMessages);
    } else {
      statement.bind_all(kScheduleScanMessages);
    }
    sorted.emplace(std::move(statement));
  }
  auto cursor_after = [](const std::unique_ptr<RoomCursor>& a,
                         const std::unique_ptr<RoomCursor>& b) {
    return newer(b->order, a->order);
  };
  std::make_heap(cursors.begin(), cursors.end(), cursor_after);

  const std::size_t wanted = static_cast<std::size_t>(std::max<std::int64_t>(limit, 1));
  // The same announcement is often repeated or forwarded; the newest copy stands for all. A tuple
  // rather than joined text, so that no room title or wording can make two keys collide.
  std::set<std::tuple<std::string, std::optional<std::string>, std::string>> seen;
  for (std::int64_t scanned = 0; out.size() < wanted && scanned < kScheduleScanMessages;
       ++scanned) {
    std::string body, sender, room_title;
    std::optional<std::string> sent_at;
    if (sorted) {
      MURMEL_ASSIGN_OR_RETURN(bool has_row, sorted->step());
      if (!has_row) break;
      body = sorted->column_text(0);
      sender = sorted->column_text(1);
      sent_at = sorted->column_optional_text(2);
      room_title = sorted->column_text(3);
    } else {
      if (cursors.empty()) break;
      std::pop_heap(cursors.begin(), cursors.end(), cursor_after);
      RoomCursor& newest = *cursors.back();
      body = newest.statement.column_text(0);
      sender = newest.statement.column_text(1);
      sent_at = newest.statement.column_optional_text(2);
      room_title = newest.title;
      MURMEL_ASSIGN_OR_RETURN(bool more, newest.advance());
      if (more) {
        std::push_heap(cursors.begin(), cursors.end(), cursor_after);
      } else {
        cursors.pop_back();
      }
    }
    auto candidate = detect_candidate(body, room_title, sender, sent_at);
    if (!candidate) continue;
    auto key = std::make_tuple(candidate->room, candidate->start,
                               std::string(take_chars(candidate->evidence, 40)));
    if (!seen.insert(std::move(key)).second) continue;
    out.push_back(candidate_json(*candidate));
  }
  return out;
}

Result<Json> schedule_document(const std::filesystem::path& data_folder,
                               const std::optional<std::string>& room, std::int64_t limit) {
  MURMEL_ASSIGN_OR_RETURN(
      auto candidates,
      list_schedule(data_folder, room, std::clamp<std::int64_t>(limit, 1, kScheduleMaxLimit)));
  Json document = Json::object();
  document["ok"] = true;
  document["count"] = candidates.size();
  document["candidates"] = Json(std::move(candidates));
  return document;
}

}  // namespace murmel
