#include "desktop/notification_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "archive/config.h"
#include "archive/database.h"
#include "archive/sqlite.h"
#include "common/text.h"
#include "platform/env.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "tests/testing.h"

#ifdef _WIN32
#include "platform/win32/test_support.h"
#endif

namespace murmel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// FILETIME ticks of a UTC time.
std::int64_t filetime(std::chrono::year_month_day date, std::chrono::seconds time_of_day) {
  const std::int64_t unix_seconds =
      std::chrono::sys_seconds(std::chrono::sys_days(date)).time_since_epoch().count() +
      time_of_day.count();
  return (unix_seconds + 11'644'473'600) * 10'000'000;
}

using namespace std::chrono_literals;
constexpr auto kJan17 = std::chrono::year(2024) / 1 / 17;
const std::int64_t kArrival = filetime(kJan17, 21h + 20min + 5s);  // 2024-01-17 21:20:05 UTC

constexpr const char* kPhoneLinkKakao = "Microsoft.YourPhone_8wekyb3d8bbwe!App_com.kakao.talk";
constexpr const char* kPcKakao = "KakaoTalk";
constexpr const char* kOtherApp = "MSTeams_8wekyb3d8bbwe!MSTeams";

// Where Windows keeps the database under a LOCALAPPDATA folder.
fs::path database_under(const fs::path& local_app_data) {
  return local_app_data / "Microsoft" / "Windows" / "Notifications" / "wpndatabase.db";
}

// The database's write-ahead log beside it.
fs::path wal_of(const fs::path& database) {
  fs::path wal = database;
  wal += "-wal";
  return wal;
}

// A toast as Windows stores it: the texts in order, then the attribution when given. Texts are
// inserted as written, so a case can carry its own references.
std::string toast(const std::vector<std::string>& texts,
                  const std::optional<std::string>& attribution = std::nullopt) {
  std::string xml =
      "<toast launch=\"kakaotalk://chat\" activationType=\"protocol\"><visual>"
      "<binding template=\"ToastGeneric\">";
  for (const auto& text : texts) xml += "<text>" + text + "</text>";
  if (attribution) xml += "<text placement=\"attribution\">" + *attribution + "</text>";
  return xml + "</binding></visual></toast>";
}

// A small stand-in for Windows' wpndatabase.db under a LOCALAPPDATA folder, with the two tables
// the capture reads (and a few columns it does not). The writer connection stays open, so that a
// database in WAL mode keeps its log beside it.
class WindowsNotifications {
 public:
  explicit WindowsNotifications(const fs::path& local_app_data, bool wal = false)
      : path_(database_under(local_app_data)) {
    fs::create_directories(path_.parent_path());
    writer_.emplace(open());
    if (wal) exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
    exec(
        "CREATE TABLE NotificationHandler (RecordId INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
        "PrimaryId TEXT NOT NULL UNIQUE, HandlerType TEXT, CreatedTime INTEGER);"
        "CREATE TABLE Notification (Id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
        "HandlerId INTEGER NOT NULL, ActivityId BLOB, Type TEXT, Payload BLOB, Tag TEXT, "
        "\"Group\" TEXT, ExpiryTime INTEGER, ArrivalTime INTEGER, PayloadType TEXT);");
  }

  const fs::path& path() const { return path_; }

  std::int64_t add_handler(const std::string& primary_id) {
    auto insert = writer_->prepare(
        "INSERT INTO NotificationHandler (PrimaryId, HandlerType) VALUES (?, 'app:desktop')");
    insert->bind_all(primary_id);
    EXPECT_TRUE(insert->run().has_value());
    return writer_->last_insert_rowid();
  }

  // Stores the payload as a blob, as Windows does.
  std::int64_t add(std::int64_t handler, std::int64_t arrival, const std::string& payload,
                   const char* type = "toast") {
    auto insert = writer_->prepare(
        "INSERT INTO Notification (HandlerId, Type, Payload, ArrivalTime, PayloadType) "
        "VALUES (?, ?, CAST(? AS BLOB), ?, 'Xml')");
    insert->bind_all(handler, type, payload, arrival);
    EXPECT_TRUE(insert->run().has_value());
    return writer_->last_insert_rowid();
  }

  void exec(const char* sql) { ASSERT_TRUE(writer_->exec(sql).has_value()) << sql; }

  db::Connection open() const {
    auto connection = db::Connection::open(path_, db::Connection::Mode::kReadWriteCreate, 5000);
    EXPECT_TRUE(connection.has_value());
    return std::move(*connection);
  }

  void close() { writer_.reset(); }

 private:
  fs::path path_;
  std::optional<db::Connection> writer_;
};

// A stored notification row, comparable and printable as a whole.
struct Row {
  std::string received_at;
  std::optional<std::string> room;
  std::optional<std::string> sender;
  std::string preview;
  std::string source;
  std::string source_key;
  friend bool operator==(const Row&, const Row&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << "{" << r.received_at << " | " << r.room.value_or("NULL") << " | "
              << r.sender.value_or("NULL") << " | " << r.preview << " | " << r.source << " | "
              << r.source_key << "}";
  }
};

// The rows in id order; none while the archive or its table does not exist yet.
std::vector<Row> stored_rows(const fs::path& data_folder) {
  std::vector<Row> rows;
  auto archive = open_archive_readonly(data_folder);
  if (!archive) return rows;
  auto query = archive->prepare(
      "SELECT received_at, room, sender, preview, source, source_key FROM notifications "
      "ORDER BY id");
  while (query && query->step().value_or(false)) {
    rows.push_back(Row{query->column_text(0), query->column_optional_text(1),
                       query->column_optional_text(2), query->column_text(3), query->column_text(4),
                       query->column_text(5)});
  }
  return rows;
}

std::vector<std::string> previews(const fs::path& data_folder) {
  std::vector<std::string> out;
  for (const Row& row : stored_rows(data_folder)) out.push_back(row.preview);
  return out;
}

std::string key(const char* primary_id, std::int64_t id, std::int64_t arrival) {
  return "wpn:" + std::string(primary_id) + ":" + std::to_string(id) + ":" +
         std::to_string(arrival);
}

// --- Reference decoding and toast text -------------------------------------------------------

TEST(NotificationToast, DecodesXmlReferences) {
  struct Case {
    const char* text;
    const char* decoded;
  };
  const Case cases[] = {
      {"&lt;b&gt;", "<b>"},
      {"&amp;&quot;&apos;", "&\"'"},
      {"&#xAC00;&#xD55C;&#44397;", "가한국"},
      {"&#X1F600;", "\U0001F600"},
      {"&#65;&#x41;&#0065;", "AAA"},
      {"&amp;lt;", "&lt;"},  // decoded once, not twice
      {"&nbsp;&LT;&Amp;", "&nbsp;&LT;&Amp;"},
      {"AT&T; R&D", "AT&T; R&D"},
      {"&amp", "&amp"},
      {"&", "&"},
      {"&&lt;", "&<"},
      {"&#;&#x;&#xG1;&#1a;", "&#;&#x;&#xG1;&#1a;"},
      {"&#xD800;&#xDFFF;&#x110000;&#1114112;", "&#xD800;&#xDFFF;&#x110000;&#1114112;"},
      {"&#x10FFFF;", "\U0010FFFF"},
      {"&#x0000041;", "A"},              // `;` is the 10th character after `&`
      {"&#x00000041;", "&#x00000041;"},  // the 11th: too far
      {"&lt &gt;", "&lt >"},
      {"한&amp;글", "한&글"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_xml_references(c.text), c.decoded) << c.text;
  }
}

TEST(NotificationToast, ParsesRoomSenderAndPreview) {
  const std::string kFffd = "\xEF\xBF\xBD";
  const std::string k600 = [] {
    std::string s;
    for (int i = 0; i < 600; ++i) s += "가";
    return s;
  }();
  struct Case {
    const char* name;
    std::string payload;
    std::optional<ToastText> parsed;
  };
  const Case cases[] = {
      {"group chat through Phone Link", toast({"카카오톡", "김민수", "내일 봐"}, "개발팀"),
       ToastText{"개발팀", "김민수", "내일 봐"}},
      {"one-to-one chat has no room", toast({"김민수", "점심 먹었어?"}),
       ToastText{std::nullopt, "김민수", "점심 먹었어?"}},
      {"single text is the preview", toast({"새 메시지가 있습니다"}),
       ToastText{std::nullopt, std::nullopt, "새 메시지가 있습니다"}},
      {"a lone app name is kept", toast({"KakaoTalk"}),
       ToastText{std::nullopt, std::nullopt, "KakaoTalk"}},
      {"app name dropped before one text", toast({"Phone Link", "사진을 보냈습니다."}),
       ToastText{std::nullopt, std::nullopt, "사진을 보냈습니다."}},
      {"app name only dropped first", toast({"김민수", "카카오톡"}),
       ToastText{std::nullopt, "김민수", "카카오톡"}},
      {"app-name attribution is no room", toast({"김민수", "안녕"}, "휴대폰과 연결"),
       ToastText{std::nullopt, "김민수", "안녕"}},
      {"further texts joined by line feeds", toast({"Your Phone", "이지영", "첫 줄", "둘째 줄"}),
       ToastText{std::nullopt, "이지영", "첫 줄\n둘째 줄"}},
      {"references decoded", toast({"R&amp;D팀", "&lt;b&gt; &#xAC00; &nbsp;"}, "&#xD55C;&#xAE00;"),
       ToastText{"한글", "R&D팀", "<b> 가 &nbsp;"}},
      {"texts trimmed, blank ones dropped",
       toast({"  김민수\n", "&#x20;", "\t내일 봐 "}, "  개발팀 "),
       ToastText{"개발팀", "김민수", "내일 봐"}},
      {"a later attribution wins",
       "<text placement=\"attribution\">A방</text><text>민수</text><text hint-style=\"x\" "
       "placement=\"attribution\">B방</text><text>안녕</text>",
       ToastText{"B방", "민수", "안녕"}},
      {"empty elements swallow nothing",
       "<text placement=\"attribution\"/><text>민수</text><text id=\"2\" />"
       "<text>안녕</text>",
       ToastText{std::nullopt, "민수", "안녕"}},
      {"text spans lines", "<text>민수</text><text>첫 줄\r\n둘째 줄</text>",
       ToastText{std::nullopt, "민수", "첫 줄\r\n둘째 줄"}},
      {"invalid bytes replaced", "<text>a\xFF\xC3</text>",
       ToastText{std::nullopt, std::nullopt, "a" + kFffd + kFffd}},
      {"preview cut to 500 characters", toast({"민수", k600}),
       ToastText{std::nullopt, "민수", std::string(take_chars(k600, 500))}},
      {"other elements ignored", "<texts>x</texts><textbox>y</textbox><text>z</text>",
       ToastText{std::nullopt, std::nullopt, "z"}},
      {"unclosed text", "<toast><text>안녕", std::nullopt},
      {"upper-case tags are not text elements", "<TEXT>안녕</TEXT>", std::nullopt},
      {"only blank texts", toast({"", " ", "&#x9;"}), std::nullopt},
      {"only an attribution", toast({}, "개발팀"), std::nullopt},
      {"not XML", "\x00\x01garbage<<>>&&;;", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_toast(c.payload), c.parsed) << c.name;
  }
  // The cut counts characters, not bytes.
  EXPECT_EQ(count_chars(parse_toast(toast({"민수", k600}))->preview), 500u);
}

// --- Arrival time ----------------------------------------------------------------------------

TEST(NotificationArrivalTime, LocalWallClockOfTheArrival) {
  struct Case {
    const char* tz;
    std::int64_t ticks;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"Asia/Seoul", kArrival, "2024-01-18 06:20:05"},
      {"UTC", kArrival, "2024-01-17 21:20:05"},
      {"Asia/Kathmandu", kArrival, "2024-01-18 03:05:05"},    // +05:45
      {"America/St_Johns", kArrival, "2024-01-17 17:50:05"},  // -03:30
      {"<+0541>-5:41:16", kArrival, "2024-01-18 03:05:05"},   // rounded to the quarter hour
      {"<-0007>0:07:29", kArrival, "2024-01-17 21:20:05"},    // rounded to zero
      // Each arrival keeps the offset of its own day, whatever the clock says when it is read.
      {"Europe/Berlin", kArrival, "2024-01-17 22:20:05"},
      {"Europe/Berlin", filetime(std::chrono::year(2024) / 7 / 1, 8h), "2024-07-01 10:00:00"},
      // Sub-second ticks are dropped; dates roll over days, years and leap days.
      {"Asia/Seoul", kArrival + 9'999'999, "2024-01-18 06:20:05"},
      {"Asia/Seoul", filetime(std::chrono::year(2023) / 12 / 31, 23h + 59min + 59s),
       "2024-01-01 08:59:59"},
      {"Asia/Seoul", filetime(std::chrono::year(2024) / 2 / 28, 15h), "2024-02-29 00:00:00"},
      {"Asia/Seoul", filetime(std::chrono::year(1970) / 1 / 1, 0s), "1970-01-01 09:00:00"},
      // Times the clock cannot hold are no times.
      {"Asia/Seoul", 0, std::nullopt},
      {"Asia/Seoul", -1, std::nullopt},
      {"Asia/Seoul", std::numeric_limits<std::int64_t>::max(), std::nullopt},
      {"Asia/Seoul", std::numeric_limits<std::int64_t>::min(), std::nullopt},
  };
#ifdef _WIN32
  // Windows reads the time zone the system is set to, not TZ: only the cases of the zone the tests
  // run in (under Wine, the TZ that scripts/wine.sh hands over).
  if (!platform::win32_testing::system_zone_is_seoul()) {
    GTEST_SKIP() << "the system's time zone is not Korea Standard Time (run under Wine with "
                    "TZ=Asia/Seoul)";
  }
#endif
  for (const Case& c : cases) {
#ifdef _WIN32
    if (std::string_view(c.tz) != "Asia/Seoul") continue;
#endif
    ScopedEnv tz("TZ", c.tz);
    EXPECT_EQ(arrival_time_text(c.ticks), c.text) << c.tz << " " << c.ticks;
  }
}

// --- Finding and copying the Windows database ------------------------------------------------

TEST(NotificationDatabase, PathFromLocalAppData) {
  TempDir dir;
  WindowsNotifications windows(dir.path());
  const fs::path expected = database_under(dir.path());
  TempDir empty;
  // A relative LOCALAPPDATA must not be resolved against the current folder, even where a
  // database would be found there.
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir.path().parent_path());
  struct Case {
    std::optional<std::string> local_app_data;
    std::optional<fs::path> found;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {path_text(dir.path().filename()), std::nullopt},
      {path_text(empty.path()), std::nullopt},
      {path_text(dir.path()), expected},
  };
  for (const Case& c : cases) {
    ScopedEnv env("LOCALAPPDATA", c.local_app_data);
    EXPECT_EQ(notify_db_path(), c.found) << c.local_app_data.value_or("(unset)");
  }
  fs::current_path(old_cwd);
}

// The user's own database: under the LOCALAPPDATA this process was started with (the test
// program's own, which the test support sets), named exactly as Windows names it, and read by a
// capture pass from there.
TEST(NotificationDatabase, FoundUnderTheUsersLocalAppData) {
  // Other systems have no such folder, and the test support leaves the variable unset there; the
  // capture reads it all the same, so the test names a folder of its own.
  TempDir stand_in;
  std::optional<ScopedEnv> stand_in_env;
#ifndef _WIN32
  EXPECT_EQ(notify_db_path(), std::nullopt);
  stand_in_env.emplace("LOCALAPPDATA", path_text(stand_in.path()));
#endif
  const std::optional<std::string> local = platform::env_text("LOCALAPPDATA");
  ASSERT_TRUE(local.has_value());
#ifdef _WIN32
  const std::string expected = *local + R"(\Microsoft\Windows\Notifications\wpndatabase.db)";
#else
  const std::string expected = *local + "/Microsoft/Windows/Notifications/wpndatabase.db";
#endif
  EXPECT_EQ(notify_db_path(), std::nullopt);
  {
    WindowsNotifications windows(path_from_text(*local), /*wal=*/true);
    windows.add(windows.add_handler(kPhoneLinkKakao), kArrival,
                toast({"김민수", "윈도우 알림 DB에서"}, "개발팀"));
    const std::optional<fs::path> found = notify_db_path();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(path_text(*found), expected);
    EXPECT_TRUE(fs::exists(wal_of(*found)));

    TempDir data;
    const CapturePass pass = run_capture_pass(data.path());
    EXPECT_EQ(pass.outcome, CaptureOutcome::kDone) << pass.error;
    EXPECT_EQ(pass.stored, 1);
    EXPECT_EQ(previews(data.path()), std::vector<std::string>{"윈도우 알림 DB에서"});
    EXPECT_FALSE(fs::exists(data / "tmp" / "wpn"));
  }
  fs::remove_all(path_from_text(*local) / "Microsoft");
}

TEST(NotificationDatabase, CopyCarriesTheLogAndLeavesTheOriginalAlone) {
  TempDir windows_dir;
  TempDir work_dir;
  WindowsNotifications windows(windows_dir.path(), /*wal=*/true);
  windows.add(windows.add_handler(kPcKakao), kArrival, toast({"민수", "안녕"}));
  const fs::path wal = wal_of(windows.path());
  ASSERT_TRUE(fs::exists(wal));
  const std::string original = testing::read_text(windows.path());
  const std::string original_wal = testing::read_text(wal);

  const fs::path working = work_dir / "tmp/wpn";
  write_text(working / "stale.txt", "from an earlier pass");
  {
    auto copy = copy_notify_db(windows.path(), working);
    ASSERT_TRUE(copy.has_value()) << copy.error();
    EXPECT_FALSE(fs::exists(working / "stale.txt"));
    EXPECT_TRUE(fs::exists(working / "wpndatabase.db-wal"));
    // The row lives only in the log: the copy sees it because the log came along.
    auto count = copy->prepare("SELECT COUNT(*) FROM Notification");
    ASSERT_TRUE(count.has_value()) << count.error();
    ASSERT_TRUE(*count->step());
    EXPECT_EQ(count->column_int(0), 1);
  }
  EXPECT_EQ(testing::read_text(windows.path()), original);
  EXPECT_EQ(testing::read_text(wal), original_wal);

  EXPECT_FALSE(copy_notify_db(windows_dir / "missing.db", working).has_value());
  write_text(work_dir / "file", "x");
  EXPECT_FALSE(copy_notify_db(windows.path(), work_dir / "file/wpn").has_value());
}

// Whether only this user may enter `path`: mode 0700 for a folder and 0600 for a file on POSIX, an
// access list of the user's own on Windows.
bool is_private(const fs::path& path) {
#ifdef _WIN32
  // What SQLite creates beside a database (its -shm) gets the owner-only list its folder passes
  // on. Wine shows a file's POSIX mode as its list and sets no mode by inheritance: there such a
  // file is private through its folder.
  if (platform::win32_testing::running_under_wine() && path_text(path).ends_with("-shm")) {
    return platform::win32_testing::is_owner_only(path.parent_path());
  }
  return platform::win32_testing::is_owner_only(path);
#else
  return testing::mode_of(path) == (fs::is_directory(path) ? 0700u : 0600u);
#endif
}

// Makes the originals readable by others, as the user's own files may be.
void open_to_others(const std::vector<fs::path>& originals) {
  for (const fs::path& original : originals) {
#ifdef _WIN32
    EXPECT_TRUE(platform::win32_testing::let_everyone_read(original)) << path_text(original);
#else
    fs::permissions(original, fs::perms(0644));
#endif
    EXPECT_FALSE(is_private(original)) << path_text(original);
  }
}

TEST(NotificationDatabase, CopiesArePrivateWhateverTheOriginalsModes) {
  TempDir windows_dir;
  TempDir work_dir;
  WindowsNotifications windows(windows_dir.path(), /*wal=*/true);
  windows.add(windows.add_handler(kPcKakao), kArrival, toast({"민수", "안녕"}));
  open_to_others({windows.path(), wal_of(windows.path())});
  {
#ifndef _WIN32
    // New files as open as the system's default makes them.
    testing::ScopedUmask umask(022);
#endif
    auto copy = copy_notify_db(windows.path(), work_dir / "data/tmp/wpn");
    ASSERT_TRUE(copy.has_value()) << copy.error();
    ASSERT_TRUE(copy->exec("SELECT COUNT(*) FROM Notification").has_value());
    for (const char* folder : {"data", "data/tmp", "data/tmp/wpn"}) {
      EXPECT_TRUE(is_private(work_dir / folder)) << folder;
    }
    int files = 0;
    for (const auto& entry : fs::directory_iterator(work_dir / "data/tmp/wpn")) {
      EXPECT_TRUE(is_private(entry.path())) << path_text(entry.path());
      ++files;
    }
    EXPECT_GE(files, 2);  // the database and its log at least
  }
  EXPECT_FALSE(is_private(windows.path()));  // the original is left as it was
}

// --- Capture passes --------------------------------------------------------------------------

class NotificationCaptureTest : public ::testing::Test {
 protected:
  fs::path data() const { return data_.path(); }
  const fs::path& local() const { return local_.path(); }
  CapturePass pass() { return run_capture_pass(data()); }
  void expect_pass(CaptureOutcome outcome, int offered, int stored) {
    CapturePass p = pass();
    EXPECT_EQ(p.outcome, outcome) << p.error;
    EXPECT_EQ(p.offered, offered);
    EXPECT_EQ(p.stored, stored);
    EXPECT_FALSE(fs::exists(data() / "tmp/wpn"));
  }

  TempDir data_;
  TempDir local_;
  ScopedEnv env_{"LOCALAPPDATA", path_text(local_.path())};
};

TEST_F(NotificationCaptureTest, StoresKakaoToastsWithTheirColumns) {
  WindowsNotifications windows(local());
  const auto phone = windows.add_handler(kPhoneLinkKakao);
  const auto pc = windows.add_handler(kPcKakao);
  const auto other = windows.add_handler(kOtherApp);
  const std::int64_t later = kArrival + 90 * 10'000'000LL;
  // Inserted out of arrival order: rows are stored in arrival order.
  const auto one_to_one = windows.add(pc, later, toast({"이지영", "R&amp;D 회의 &#xD55C;번 더"}));
  const auto group =
      windows.add(phone, kArrival, toast({"카카오톡", "김민수", "내일 봐"}, "개발팀"));
  windows.add(other, kArrival, toast({"Teams", "회의가 곧 시작됩니다"}));
  windows.add(pc, kArrival, toast({"배지"}), "badge");
  windows.add(pc, kArrival, "<toast><visual/></toast>");
  windows.add(phone, kArrival, "\xFF\xFE garbage");
  windows.exec(
      "INSERT INTO Notification (HandlerId, Type, Payload, ArrivalTime) "
      "VALUES (2, 'toast', 42, 133500000000000000)");
  windows.exec(
      "INSERT INTO Notification (HandlerId, Type, Payload, ArrivalTime) "
      "VALUES (2, 'toast', '<text>x</text>', 'soon')");

  expect_pass(CaptureOutcome::kDone, 2, 2);
  EXPECT_EQ(stored_rows(data()),
            (std::vector<Row>{
                {"2024-01-18 06:20:05", "개발팀", "김민수", "내일 봐", "windows_toast:phone_link",
                 key(kPhoneLinkKakao, group, kArrival)},
                {"2024-01-18 06:21:35", std::nullopt, "이지영", "R&D 회의 한번 더",
                 "windows_toast:pc", key(kPcKakao, one_to_one, later)},
            }));
}

TEST_F(NotificationCaptureTest, EachToastIsStoredOnceAndUnchangedFilesAreNotReread) {
  WindowsNotifications windows(local());
  const auto pc = windows.add_handler(kPcKakao);
  windows.add(pc, kArrival, toast({"김민수", "첫 메시지"}));
  expect_pass(CaptureOutcome::kDone, 1, 1);
  expect_pass(CaptureOutcome::kUnchanged, 0, 0);

  // A new toast behind an unchanged modification time is not looked for...
  const auto modified = fs::last_write_time(windows.path());
  const auto second = windows.add(pc, kArrival + 10'000'000, toast({"김민수", "두 번째"}));
  fs::last_write_time(windows.path(), modified);
  expect_pass(CaptureOutcome::kUnchanged, 0, 0);
  EXPECT_EQ(stored_rows(data()).size(), 1u);

  // ...until the file changes; then all toasts are offered again and only the new one is stored.
  fs::last_write_time(windows.path(), modified + 2s);
  expect_pass(CaptureOutcome::kDone, 2, 1);
  const auto rows = stored_rows(data());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].source_key, key(kPcKakao, second, kArrival + 10'000'000));
}

TEST_F(NotificationCaptureTest, ReadsToastsStillInTheLog) {
  WindowsNotifications windows(local(), /*wal=*/true);
  const auto phone = windows.add_handler(kPhoneLinkKakao);
  windows.add(phone, kArrival, toast({"김민수", "로그 속 메시지"}, "개발팀"));
  expect_pass(CaptureOutcome::kDone, 1, 1);

  // Windows appending to its log is a change too.
  const fs::path wal = wal_of(windows.path());
  const auto modified = fs::last_write_time(wal);
  windows.add(phone, kArrival + 10'000'000, toast({"김민수", "또 하나"}, "개발팀"));
  fs::last_write_time(wal, modified + 2s);
  expect_pass(CaptureOutcome::kDone, 2, 1);
  EXPECT_EQ(previews(data()), (std::vector<std::string>{"로그 속 메시지", "또 하나"}));
}

TEST_F(NotificationCaptureTest, ALockOnTheOriginalDoesNotStopThePass) {
  WindowsNotifications windows(local());
  const auto pc = windows.add_handler(kPcKakao);
  windows.add(pc, kArrival, toast({"김민수", "저장된 메시지"}));
  db::Connection holder = windows.open();
  ASSERT_TRUE(holder.exec("BEGIN EXCLUSIVE").has_value());
  ASSERT_TRUE(holder
                  .exec("INSERT INTO Notification (HandlerId, Type, Payload, ArrivalTime) "
                        "VALUES (1, 'toast', '<text>아직 커밋 전</text>', 133500000000000000)")
                  .has_value());

  // Only the copy is read, so the lock neither blocks the pass nor exposes uncommitted rows.
  expect_pass(CaptureOutcome::kDone, 1, 1);
  EXPECT_EQ(previews(data()), std::vector<std::string>{"저장된 메시지"});
  ASSERT_TRUE(holder.exec("COMMIT").has_value());
}

TEST_F(NotificationCaptureTest, BrokenDatabaseOnlySkipsThePass) {
  const fs::path database = database_under(local());
  const std::string valid = [&] {
    TempDir scratch;
    WindowsNotifications good(scratch.path());
    good.add(good.add_handler(kPcKakao), kArrival, toast({"김민수", "복구됨"}));
    good.close();
    return testing::read_text(database_under(scratch.path()));
  }();
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"garbage", std::string(8192, '\x5A')},
      {"empty file", ""},
      {"header only", valid.substr(0, 100)},
      {"truncated", valid.substr(0, valid.size() / 2)},
      {"no such tables",
       [] {
         TempDir scratch;
         auto c = db::Connection::open(scratch / "x.db", db::Connection::Mode::kReadWriteCreate, 0);
         EXPECT_TRUE(c->exec("CREATE TABLE Other (x)").has_value());
         return testing::read_text(scratch / "x.db");
       }()},
  };
  auto modified = fs::file_time_type::clock::now() - 1h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(database, c.bytes);
    fs::last_write_time(database, modified += 1s);
    CapturePass p = pass();
    EXPECT_EQ(p.outcome, CaptureOutcome::kFailed);
    EXPECT_FALSE(p.error.empty());
    EXPECT_FALSE(fs::exists(data() / "tmp/wpn"));
    // Not retried while the file stays as it is.
    expect_pass(CaptureOutcome::kUnchanged, 0, 0);
  }
  EXPECT_FALSE(fs::exists(archive_path(data())));

  write_text(database, valid);
  fs::last_write_time(database, modified += 1s);
  expect_pass(CaptureOutcome::kDone, 1, 1);
}

TEST_F(NotificationCaptureTest, FeedSettingIsReadOnEveryPass) {
  WindowsNotifications windows(local());
  windows.add(windows.add_handler(kPcKakao), kArrival, toast({"김민수", "안녕"}));
  set_config_flag(data(), "notify_feed", false);
  expect_pass(CaptureOutcome::kOff, 0, 0);
  EXPECT_FALSE(fs::exists(archive_path(data())));

  set_config_flag(data(), "notify_feed", true);
  expect_pass(CaptureOutcome::kDone, 1, 1);
}

TEST_F(NotificationCaptureTest, NoDatabaseWithoutLocalAppData) {
  ScopedEnv unset("LOCALAPPDATA", std::nullopt);
  expect_pass(CaptureOutcome::kNoDatabase, 0, 0);
}

TEST_F(NotificationCaptureTest, FailedArchiveWriteIsRetriedWithoutAWindowsChange) {
  WindowsNotifications windows(local());
  windows.add(windows.add_handler(kPcKakao), kArrival, toast({"김민수", "놓치면 안 되는 메시지"}));
  // A folder where the archive file belongs makes every open fail.
  fs::create_directories(archive_path(data()));
  CapturePass failed = pass();
  EXPECT_EQ(failed.outcome, CaptureOutcome::kArchiveFailed);
  EXPECT_EQ(failed.stored, 0);

  fs::remove(archive_path(data()));
  expect_pass(CaptureOutcome::kDone, 1, 1);
  EXPECT_EQ(previews(data()), std::vector<std::string>{"놓치면 안 되는 메시지"});
}

TEST_F(NotificationCaptureTest, ThreadStoresToastsAndStopsWhenAsked) {
  WindowsNotifications windows(local());
  windows.add(windows.add_handler(kPhoneLinkKakao), kArrival,
              toast({"김민수", "스레드"}, "개발팀"));
  auto state = std::make_shared<AppState>();
  state->data_folder = data();
  std::atomic<bool> stop{false};
  std::thread capture([&] { run_notification_capture(state, stop, 10ms); });
  // Waits for the outcome, however long the machine takes; the test runner's time-out is the cap.
  while (stored_rows(data()).empty()) std::this_thread::sleep_for(20ms);
  stop = true;
  capture.join();
  EXPECT_EQ(previews(data()), std::vector<std::string>{"스레드"});
}

TEST_F(NotificationCaptureTest, ThreadLogsFailedPasses) {
  WindowsNotifications windows(local());
  windows.add(windows.add_handler(kPcKakao), kArrival, toast({"김민수", "안녕"}));
  // A folder where the archive file belongs makes every pass fail to store.
  fs::create_directories(archive_path(data()));
  const fs::path log = data() / "agent.log";
  platform::set_log_path(log);
  auto state = std::make_shared<AppState>();
  state->data_folder = data();
  std::atomic<bool> stop{false};
  std::thread capture([&] { run_notification_capture(state, stop, 10ms); });
  // Waits for the outcome, however long the machine takes; the test runner's time-out is the cap.
  auto whole_line_logged = [&] {
    return fs::exists(log) && testing::read_text(log).find('\n') != std::string::npos;
  };
  while (!whole_line_logged()) std::this_thread::sleep_for(20ms);
  stop = true;
  capture.join();
  platform::set_log_path(std::nullopt);
  const std::string text = testing::read_text(log);
  const std::string first = text.substr(0, text.find('\n'));
  // A stamped line with SQLite's reason.
  EXPECT_EQ(first.substr(19), " notification capture failed: unable to open database file") << text;
}

// --- Status ----------------------------------------------------------------------------------

TEST_F(NotificationCaptureTest, StatusWithoutDatabaseOrArchive) {
  ScopedEnv unset("LOCALAPPDATA", std::nullopt);
  EXPECT_EQ(dump_compact(notification_status(data())),
            R"({"enabled":true,"windows_notification_db":false,"kakao_sources":[],)"
            R"("stored":{"count":0,"last_received_at":null},"how":")" +
                std::string(kNotifyHow) + "\"}");

  // An archive from before the notifications table counts as none.
  {
    auto old =
        db::Connection::open(archive_path(data()), db::Connection::Mode::kReadWriteCreate, 0);
    ASSERT_TRUE(old->exec("CREATE TABLE rooms (id INTEGER PRIMARY KEY)").has_value());
  }
  EXPECT_EQ(notification_status(data())["stored"],
            (Json{{"count", 0}, {"last_received_at", nullptr}}));
}

TEST_F(NotificationCaptureTest, StatusCountsSourcesAndStoredRows) {
  WindowsNotifications windows(local());
  const auto phone = windows.add_handler(kPhoneLinkKakao);
  const auto pc = windows.add_handler(kPcKakao);
  const auto other = windows.add_handler(kOtherApp);
  windows.add(phone, kArrival, toast({"김민수", "하나"}, "개발팀"));
  windows.add(phone, kArrival + 600'000'000, toast({"김민수", "둘"}, "개발팀"));
  windows.add(pc, kArrival, toast({"이지영", "셋"}));
  windows.add(pc, kArrival, toast({"배지"}), "badge");
  windows.add(other, kArrival, toast({"Teams", "회의"}));
  expect_pass(CaptureOutcome::kDone, 3, 3);

  // Switched off, it still reports what is there.
  set_config_flag(data(), "notify_feed", false);
  const Json expected{
      {"enabled", false},
      {"windows_notification_db", true},
      {"kakao_sources",
       Json::array({Json{{"source", "windows_toast:phone_link"}, {"current_toasts", 2}},
                    Json{{"source", "windows_toast:pc"}, {"current_toasts", 1}}})},
      {"stored", Json{{"count", 3}, {"last_received_at", "2024-01-18 06:21:05"}}},
      {"how", std::string(kNotifyHow)}};
  EXPECT_EQ(notification_status(data()), expected);

  // Concurrent requests each see the whole database.
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        if (notification_status(data()) != expected) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);

  // A database that cannot be read lists no sources but still reports the stored rows.
  windows.close();
  write_text(windows.path(), "not a database");
  Json broken = notification_status(data());
  EXPECT_EQ(broken["kakao_sources"], Json::array());
  EXPECT_EQ(broken["windows_notification_db"], true);
  EXPECT_EQ(broken["stored"]["count"], 3);
}

TEST_F(NotificationCaptureTest, StatusCopyLivesInAPrivateFolderOfItsOwnAndGoesAfterwards) {
  WindowsNotifications windows(local());
  windows.add(windows.add_handler(kPcKakao), kArrival, toast({"이지영", "셋"}));
  const Json sources = Json::array({Json{{"source", "windows_toast:pc"}, {"current_toasts", 1}}});

  TempDir scratch;
  std::filesystem::create_directory(scratch / "runtime");
  std::filesystem::permissions(scratch / "runtime", fs::perms(0700));
  std::filesystem::create_directory(scratch / "tmp");
  // Another user could make the name the status copy once went to, beforehand, to read it.
  const fs::path planted =
      scratch / "tmp" / ("murmel-wpn-status-" + std::to_string(platform::process_id()));
  write_text(planted / "planted.txt", "someone else's");
  open_to_others({planted});

  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    fs::path base;
  };
  const std::string tmp = path_text(scratch / "tmp");
#ifdef _WIN32
  const Case cases[] = {{{{"TMP", tmp}, {"TEMP", tmp}}, scratch / "tmp"}};
#else
  const Case cases[] = {
      {{{"TMPDIR", tmp}, {"XDG_RUNTIME_DIR", std::nullopt}}, scratch / "tmp"},
      {{{"TMPDIR", tmp}, {"XDG_RUNTIME_DIR", path_text(scratch / "runtime")}}, scratch / "runtime"},
  };
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(path_text(c.base));
    ScopedEnv env(c.env);
    std::vector<fs::path> folders;
    std::vector<bool> folder_private, copy_private;
    set_status_copy_hook([&](const fs::path& folder) {
      folders.push_back(folder);
      folder_private.push_back(is_private(folder));
      for (const auto& entry : fs::directory_iterator(folder)) {
        copy_private.push_back(is_private(entry.path()));
      }
    });
    const Json status = [&] {
#ifndef _WIN32
      // New files as open as the system's default makes them.
      testing::ScopedUmask umask(022);
#endif
      return notification_status(data());
    }();
    set_status_copy_hook(nullptr);

    EXPECT_EQ(status["kakao_sources"], sources);
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].parent_path(), c.base);
    EXPECT_NE(folders[0], planted);
    EXPECT_TRUE(path_text(folders[0].filename()).starts_with("murmel-wpn-status-"));
    EXPECT_TRUE(folder_private[0]);
    ASSERT_FALSE(copy_private.empty());
    for (bool copy_is_private : copy_private) EXPECT_TRUE(copy_is_private);
    // Nothing is left behind, and the planted folder was neither used nor removed.
    EXPECT_FALSE(fs::exists(folders[0]));
    EXPECT_EQ(testing::read_text(planted / "planted.txt"), "someone else's");
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(c.base)) left.push_back(entry.path());
    EXPECT_EQ(left,
              c.base == scratch / "tmp" ? std::vector<fs::path>{planted} : std::vector<fs::path>{});
  }
}

}  // namespace
}  // namespace murmel
