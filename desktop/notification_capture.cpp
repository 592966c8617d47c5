#include "desktop/notification_capture.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "archive/config.h"
#include "archive/database.h"
#include "common/sleep.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/file.h"
#include "platform/local_time.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace murmel {
namespace {

namespace fs = std::filesystem;

// Handler filter shared by both queries. A fixed text: nothing from outside goes into SQL.
#define MURMEL_KAKAO_HANDLER_FILTER \
  "(h.PrimaryId LIKE '%com.kakao.talk%' OR h.PrimaryId LIKE '%KakaoTalk%')"

// The typeof() columns let rows with unreadable values be told apart from real ones: SQLite would
// otherwise quietly turn a text Id into 0 or an integer payload into digits.
constexpr const char* kToastQuery =
    "SELECT h.PrimaryId, n.Id, n.ArrivalTime, n.Payload, "
    "typeof(h.PrimaryId), typeof(n.Id), typeof(n.ArrivalTime), typeof(n.Payload) "
    "FROM Notification n "
    "JOIN NotificationHandler h ON h.RecordId = n.HandlerId "
    "WHERE n.Type = 'toast' AND " MURMEL_KAKAO_HANDLER_FILTER " ORDER BY n.ArrivalTime";

constexpr const char* kSourceQuery =
    "SELECT h.PrimaryId, "
    "(SELECT COUNT(*) FROM Notification n WHERE n.HandlerId = h.RecordId AND n.Type = 'toast') "
    "FROM NotificationHandler h WHERE " MURMEL_KAKAO_HANDLER_FILTER " ORDER BY h.RecordId";

#undef MURMEL_KAKAO_HANDLER_FILTER

constexpr const char* kInsert =
    "INSERT OR IGNORE INTO notifications (received_at, room, sender, preview, source, source_key) "
    "VALUES (?, ?, ?, ?, ?, ?)";

// FILETIME counts 100-ns ticks from 1601-01-01; the Unix epoch is this many seconds later.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kFiletimeToUnixSeconds = 11'644'473'600;
constexpr std::int64_t kQuarterHour = 900;

// --- Toast text ------------------------------------------------------------------------------

// A start tag ending in "/>" is an empty element; matching it on its own keeps it from swallowing
// the next element up to that one's end tag.
const RE2& text_element() {
  static const RE2 re(R"((?s)<text\b([^>]*?)(?:/>|>(.*?)</text>))");
  return re;
}

bool is_app_name(std::string_view text) {
  return std::find(kAppNameTexts.begin(), kAppNameTexts.end(), text) != kAppNameTexts.end();
}

bool parse_digits(std::string_view digits, int base, std::uint32_t& out) {
  if (digits.empty()) return false;
  std::uint32_t value = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    // Past the largest scalar value the answer is known; stopping there rules out overflow.
    if (value > 0x10FFFF) return false;
    value = value * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
  }
  out = value;
  return true;
}

// The text between `&` and `;`; false when it is no reference we decode.
bool decode_reference(std::string_view name, std::string& out) {
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
  for (const auto& [named, c] : kNamed) {
    if (name == named) {
      out += c;
      return true;
    }
  }
  if (!name.starts_with('#')) return false;
  name.remove_prefix(1);
  int base = 10;
  if (name.starts_with('x') || name.starts_with('X')) {
    base = 16;
    name.remove_prefix(1);
  }
  std::uint32_t cp = 0;
  if (!parse_digits(name, base, cp)) return false;
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  append_code_point(out, static_cast<char32_t>(cp));
  return true;
}

// --- Time ------------------------------------------------------------------------------------

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Seconds since the epoch that TimePoint can hold, less a day so that an offset never leaves it.
std::int64_t clock_limit_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(TimePoint::max().time_since_epoch())
             .count() -
         86'400;
}

// Local clock minus UTC clock at `unix_seconds`, rounded to the nearest quarter hour. The rounding
// drops the odd seconds of historical local mean times.
std::optional<std::int64_t> local_offset_at(std::int64_t unix_seconds) {
  const LocalTime local = platform::local_time(TimePoint(std::chrono::seconds(unix_seconds)));
  const std::chrono::year_month_day date{std::chrono::year(local.year),
                                         std::chrono::month(static_cast<unsigned>(local.month)),
                                         std::chrono::day(static_cast<unsigned>(local.day))};
  if (!date.ok()) return std::nullopt;
  const std::int64_t local_seconds =
      std::int64_t{std::chrono::sys_days(date).time_since_epoch().count()} * 86'400 +
      local.hour * 3600 + local.minute * 60 + local.second;
  const double quarters = static_cast<double>(local_seconds - unix_seconds) / kQuarterHour;
  return static_cast<std::int64_t>(std::llround(quarters)) * kQuarterHour;
}

std::string wall_clock_text(std::int64_t seconds) {
  const std::int64_t days = floor_div(seconds, 86'400);
  const std::int64_t of_day = seconds - days * 86'400;
  const std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(days))};
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u %02d:%02d:%02d",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(of_day / 3600),
                static_cast<int>(of_day / 60 % 60), static_cast<int>(of_day % 60));
  return buffer;
}

// --- Files -----------------------------------------------------------------------------------

fs::path wal_path(const fs::path& database) {
  fs::path wal = database;
  wal += "-wal";
  return wal;
}

// When the file was last modified, nullopt when it does not exist. A file whose time cannot be
// read counts as modified at the clock's epoch, so it still differs from a missing one.
std::optional<fs::file_time_type> modified_time(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  const auto modified = fs::last_write_time(path, ec);
  return ec ? fs::file_time_type{} : modified;
}

// What the last pass saw of the Windows files. The path is part of it, so a different database
// (another LOCALAPPDATA) always counts as changed.
struct ChangeMarker {
  fs::path database;
  std::optional<fs::file_time_type> db;
  std::optional<fs::file_time_type> wal;
  friend bool operator==(const ChangeMarker&, const ChangeMarker&) = default;
};

std::mutex marker_mutex;
std::optional<ChangeMarker> marker;

// One pass at a time: two passes would empty each other's working folder.
std::mutex pass_mutex;
// One status copy at a time: each has a folder of its own, but the database may be large.
std::mutex status_mutex;
std::function<void(const fs::path&)> status_copy_hook;  // for tests; under status_mutex

void remove_folder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

std::string source_for(std::string_view primary_id) {
  return std::string(primary_id.find("YourPhone") != std::string_view::npos ? kNotifySourcePhoneLink
                                                                            : kNotifySourcePc);
}

// Every KakaoTalk toast of the copy with text, in arrival order. A query failure fails the whole
// read; single rows whose values cannot be read are skipped.
Result<std::vector<CapturedNotification>> read_toasts(db::Connection& copy) {
  MURMEL_ASSIGN_OR_RETURN(auto query, copy.prepare(kToastQuery));
  std::vector<CapturedNotification> toasts;
  for (;;) {
    MURMEL_ASSIGN_OR_RETURN(bool has_row, query.step());
    if (!has_row) break;
    const std::string id_type = query.column_text(4);
    if ((id_type != "text" && id_type != "blob") || query.column_text(5) != "integer" ||
        query.column_text(6) != "integer") {
      continue;
    }
    const std::string payload_type = query.column_text(7);
    const std::string payload =
        payload_type == "text" || payload_type == "blob" ? query.column_text(3) : std::string();
    std::optional<ToastText> text = parse_toast(payload);
    if (!text) continue;
    const std::int64_t ticks = query.column_int(2);
    std::optional<std::string> received_at = arrival_time_text(ticks);
    if (!received_at) continue;
    const std::string primary_id = decode_utf8_lossy(query.column_text(0));
    toasts.push_back(CapturedNotification{
        std::move(*received_at), std::move(text->room), std::move(text->sender),
        std::move(text->preview), source_for(primary_id),
        "wpn:" + primary_id + ":" + std::to_string(query.column_int(1)) + ":" +
            std::to_string(ticks)});
  }
  return toasts;
}

// One transaction; any error rolls it back. Returns the number of rows new to the archive.
Result<int> store_toasts(const fs::path& data_folder,
                         const std::vector<CapturedNotification>& toasts) {
  MURMEL_ASSIGN_OR_RETURN(auto archive, open_archive(data_folder));
  MURMEL_ASSIGN_OR_RETURN(auto transaction, db::Transaction::begin(archive, "BEGIN IMMEDIATE"));
  MURMEL_ASSIGN_OR_RETURN(auto insert, archive.prepare(kInsert));
  int stored = 0;
  for (const CapturedNotification& toast : toasts) {
    insert.bind_all(toast.received_at, toast.room, toast.sender, toast.preview, toast.source,
                    toast.source_key);
    MURMEL_RETURN_IF_ERROR(insert.run());
    stored += archive.changes();
  }
  MURMEL_RETURN_IF_ERROR(transaction.commit());
  return stored;
}

// Steps 5 to 9 of a pass: copy, read, close the copy, store.
CapturePass capture_from(const fs::path& database, const fs::path& working_folder,
                         const fs::path& data_folder) {
  CapturePass pass;
  Result<std::vector<CapturedNotification>> toasts =
      [&]() -> Result<std::vector<CapturedNotification>> {
    MURMEL_ASSIGN_OR_RETURN(auto copy, copy_notify_db(database, working_folder));
    return read_toasts(copy);
  }();
  if (!toasts) {
    pass.outcome = CaptureOutcome::kFailed;
    pass.error = toasts.error();
    return pass;
  }
  pass.offered = static_cast<int>(toasts->size());
  if (!toasts->empty()) {
    Result<int> stored = store_toasts(data_folder, *toasts);
    if (!stored) {
      pass.outcome = CaptureOutcome::kArchiveFailed;
      pass.error = stored.error();
      return pass;
    }
    pass.stored = *stored;
  }
  pass.outcome = CaptureOutcome::kDone;
  return pass;
}

Json kakao_sources(const fs::path& database) {
  std::lock_guard lock(status_mutex);
  // A folder nobody else can have made or can enter: a fixed name in a shared temporary folder
  // could be made beforehand by another user, who could then read the copy.
  auto made = platform::make_private_temp_folder("murmel-wpn-status-");
  if (!made) return Json::array();
  const fs::path folder = *made;
  Result<Json> sources = [&]() -> Result<Json> {
    MURMEL_ASSIGN_OR_RETURN(auto copy, copy_notify_db(database, folder));
    if (status_copy_hook) status_copy_hook(folder);
    MURMEL_ASSIGN_OR_RETURN(auto query, copy.prepare(kSourceQuery));
    Json list = Json::array();
    for (;;) {
      MURMEL_ASSIGN_OR_RETURN(bool has_row, query.step());
      if (!has_row) break;
      list.push_back(Json{{"source", source_for(decode_utf8_lossy(query.column_text(0)))},
                          {"current_toasts", query.column_int(1)}});
    }
    return list;
  }();
  remove_folder(folder);
  return sources ? std::move(*sources) : Json::array();
}

Json stored_summary(const fs::path& data_folder) {
  Json stored{{"count", 0}, {"last_received_at", nullptr}};
  std::error_code ec;
  if (!fs::exists(archive_path(data_folder), ec)) return stored;
  auto read = [&]() -> Status {
    MURMEL_ASSIGN_OR_RETURN(auto archive, open_archive_readonly(data_folder));
    MURMEL_ASSIGN_OR_RETURN(bool has_table, archive.has_table("notifications"));
    if (!has_table) return {};
    MURMEL_ASSIGN_OR_RETURN(
        auto query, archive.prepare("SELECT COUNT(*), MAX(received_at) FROM notifications"));
    MURMEL_ASSIGN_OR_RETURN(bool has_row, query.step());
    if (!has_row) return {};
    stored["count"] = query.column_int(0);
    if (auto last = query.column_optional_text(1)) stored["last_received_at"] = *last;
    return {};
  };
  (void)read();
  return stored;
}

}  // namespace

std::string decode_xml_references(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    // A reference is closed by `;` within the 10 characters after `&`. Every reference we decode
    // is ASCII, so counting bytes here counts characters.
    const std::string_view window = text.substr(amp + 1, 10);
    const std::size_t semicolon = window.find(';');
    if (semicolon != std::string_view::npos && decode_reference(window.substr(0, semicolon), out)) {
      i = amp + 1 + semicolon + 1;
    } else {
      out += '&';
      i = amp + 1;
    }
  }
  return out;
}

std::optional<ToastText> parse_toast(std::string_view payload) {
  const std::string xml = decode_utf8_lossy(payload);
  const RE2& re = text_element();
  const re2::StringPiece whole(xml.data(), xml.size());
  re2::StringPiece groups[3];
  std::optional<std::string> attribution;
  std::vector<std::string> texts;
  std::size_t pos = 0;
  while (pos < xml.size() && re.Match(whole, pos, xml.size(), RE2::UNANCHORED, groups, 3)) {
    pos = static_cast<std::size_t>(groups[0].data() - xml.data()) + groups[0].size();
    if (groups[2].data() == nullptr) continue;  // <text .../>
    std::string decoded =
        decode_xml_references(std::string_view(groups[2].data(), groups[2].size()));
    std::string_view trimmed = trim_unicode(decoded);
    if (trimmed.empty()) continue;
    if (std::string_view(groups[1].data(), groups[1].size()).find("attribution") !=
        std::string_view::npos) {
      attribution = std::string(trimmed);
    } else {
      texts.emplace_back(trimmed);
    }
  }

  if (texts.size() >= 2 && is_app_name(texts.front())) texts.erase(texts.begin());
  if (attribution && is_app_name(*attribution)) attribution.reset();
  if (texts.empty()) return std::nullopt;

  ToastText toast;
  toast.room = std::move(attribution);
  std::string preview;
  if (texts.size() == 1) {
    preview = std::move(texts.front());
  } else {
    toast.sender = std::move(texts.front());
    for (std::size_t i = 1; i < texts.size(); ++i) {
      if (i > 1) preview += '\n';
      preview += texts[i];
    }
  }
  toast.preview = std::string(take_chars(preview, kToastPreviewChars));
  return toast;
}

std::optional<std::string> arrival_time_text(std::int64_t arrival_ticks) {
  const std::int64_t unix_seconds = arrival_ticks / kTicksPerSecond - kFiletimeToUnixSeconds;
  const std::int64_t limit = clock_limit_seconds();
  if (unix_seconds < -limit || unix_seconds > limit) return std::nullopt;
  std::optional<std::int64_t> offset = local_offset_at(unix_seconds);
  if (!offset) return std::nullopt;
  return wall_clock_text(unix_seconds + *offset);
}

std::optional<fs::path> notify_db_path() {
  const std::optional<fs::path> base = platform::local_app_data();
  if (!base) return std::nullopt;
  fs::path database = *base / "Microsoft" / "Windows" / "Notifications" / "wpndatabase.db";
  std::error_code ec;
  if (!fs::is_regular_file(database, ec)) return std::nullopt;
  return database;
}

Result<db::Connection> copy_notify_db(const fs::path& database, const fs::path& working_folder) {
  std::error_code ec;
  fs::remove_all(working_folder, ec);
  ec.clear();
  if (auto made = platform::create_private_folders(working_folder); !made) {
    return error("cannot create " + path_text(working_folder) + ": " + made.error());
  }

  const fs::path copy = working_folder / "wpndatabase.db";
  // Copies are 0600 whatever the original's mode: private, and writable, since SQLite writes the
  // log back into the copy (its -shm and the emptied -wal take the copy's mode).
  auto copy_one = [&](const fs::path& from, const fs::path& to) -> Status {
    if (auto copied = platform::copy_file_private(from, to); !copied) {
      return error("cannot copy " + path_text(from) + ": " + copied.error());
    }
    return {};
  };
  MURMEL_RETURN_IF_ERROR(copy_one(database, copy));
  const fs::path wal = wal_path(database);
  if (fs::exists(wal, ec)) {
    MURMEL_RETURN_IF_ERROR(copy_one(wal, wal_path(copy)));
  }

  // The copy exists now, so opening it cannot create an empty database in its place.
  MURMEL_ASSIGN_OR_RETURN(
      auto connection,
      db::Connection::open(copy, db::Connection::Mode::kReadWriteCreate, kBusyTimeoutMs));
  // The file comes from outside: its schema may not run functions on our behalf.
  sqlite3_db_config(connection.handle(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(connection.handle(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  return connection;
}

CapturePass run_capture_pass(const fs::path& data_folder) {
  std::lock_guard pass_lock(pass_mutex);
  CapturePass pass;
  if (!read_settings(data_folder).notify_feed) {
    pass.outcome = CaptureOutcome::kOff;
    return pass;
  }
  const std::optional<fs::path> database = notify_db_path();
  if (!database) {
    pass.outcome = CaptureOutcome::kNoDatabase;
    return pass;
  }

  const ChangeMarker seen{*database, modified_time(*database), modified_time(wal_path(*database))};
  {
    std::lock_guard lock(marker_mutex);
    if (marker && *marker == seen) {
      pass.outcome = CaptureOutcome::kUnchanged;
      return pass;
    }
    marker = seen;
  }

  const fs::path working_folder = data_folder / "tmp" / "wpn";
  pass = capture_from(*database, working_folder, data_folder);
  remove_folder(working_folder);

  // A broken Windows database stays broken until Windows writes it again, so it waits for a
  // change. A failed archive write is ours and usually passing (a long ingest holding the lock):
  // forgetting the marker makes the next pass offer the toasts again instead of leaving them until
  // some other notification arrives, by which time Windows may have dropped them.
  if (pass.outcome == CaptureOutcome::kArchiveFailed) {
    std::lock_guard lock(marker_mutex);
    if (marker == seen) marker.reset();
  }
  return pass;
}

void run_notification_capture(const SharedAppState& state, const std::atomic<bool>& stop,
                              std::chrono::milliseconds interval) {
  if (!state) return;
  while (!stop.load()) {
    if (sleep_unless_stopped(interval, stop)) break;
    fs::path data_folder;
    {
      std::lock_guard lock(state->mutex);
      data_folder = state->data_folder;
    }
    const CapturePass pass = run_capture_pass(data_folder);
    switch (pass.outcome) {
      case CaptureOutcome::kFailed:
      case CaptureOutcome::kArchiveFailed:
        platform::log_line("notification capture failed: " + pass.error);
        break;
      case CaptureOutcome::kOff:
      case CaptureOutcome::kNoDatabase:
      case CaptureOutcome::kUnchanged:
      case CaptureOutcome::kDone:
        break;
    }
  }
}

void set_status_copy_hook(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(status_mutex);
  status_copy_hook = std::move(hook);
}

Json notification_status(const fs::path& data_folder) {
  const bool enabled = read_settings(data_folder).notify_feed;
  const std::optional<fs::path> database = notify_db_path();
  Json sources = database ? kakao_sources(*database) : Json::array();
  return Json{{"enabled", enabled},
              {"windows_notification_db", database.has_value()},
              {"kakao_sources", std::move(sources)},
              {"stored", stored_summary(data_folder)},
              {"how", std::string(kNotifyHow)}};
}

}  // namespace murmel
