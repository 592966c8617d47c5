#pragma once
// Notification capture: previews of incoming KakaoTalk messages, taken from the toasts that Windows
// keeps in its per-user notification database, into the archive's `notifications` table.
//
// The Windows notification database (owned by Windows; only what is listed here is relied on):
//   $LOCALAPPDATA/Microsoft/Windows/Notifications/wpndatabase.db, SQLite, usually in WAL mode with
//   wpndatabase.db-wal beside it.
//     Notification(Id, HandlerId -> NotificationHandler.RecordId, Type: "toast" for toasts,
//                  ArrivalTime INTEGER: 100-ns ticks since 1601-01-01 UTC,
//                  Payload: the toast XML, text or blob)
//     NotificationHandler(RecordId, PrimaryId: the sending application's identifier)
//   KakaoTalk handlers are those whose PrimaryId contains "com.kakao.talk" or "KakaoTalk" (SQLite
//   LIKE, so ASCII case is ignored). A PrimaryId containing "YourPhone" is Phone Link relaying the
//   phone's KakaoTalk; any other match is KakaoTalk on the PC.
//   The file is only ever read through a copy: the database and its -wal are copied into a working
//   folder and SQLite recovers the copy there, so Windows' own file is never opened by SQLite,
//   never locked and never written.
//
// The toast payload, as far as it is read:
//   <toast ...><visual><binding ...>
//     <text>카카오톡</text>                        optional header line naming the application
//     <text>김민수</text>                          sender (first text when there are two or more)
//     <text>내일 봐</text>                         message text (every further text, one per line)
//     <text placement="attribution">개발팀</text>  room title; absent in one-to-one chats
//   </binding></visual></toast>
//   Text elements are found with the pattern (?s)<text\b([^>]*)>(.*?)</text>; the element's
//   attribute text marks the attribution when it contains "attribution" (the last one wins). An
//   empty element written <text .../> carries no text. Content is decoded as XML character
//   references (&lt; &gt; &amp; &quot; &apos;, &#DDD; and &#xHHH;; anything else stays literal) and
//   trimmed; empty texts are dropped. Header lines that name the application (kAppNameTexts) are
//   dropped: the first text when two or more remain, and the attribution.
//
// Stored row: received_at (local wall clock of the arrival, seconds kept), room (attribution or
// NULL), sender (NULL for a single text), preview (at most 500 characters), source
// ("windows_toast:phone_link" or "windows_toast:pc") and source_key
// "wpn:<PrimaryId>:<Id>:<ArrivalTime>", unique in the archive so every toast is stored once however
// often it is offered.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "archive/sqlite.h"
#include "common/json.h"
#include "common/result.h"
#include "service/app_state.h"

namespace murmel {

inline constexpr std::chrono::milliseconds kNotifyCaptureInterval{5000};
inline constexpr std::size_t kToastPreviewChars = 500;

// Header lines that name the application rather than a chat.
inline constexpr std::array<std::string_view, 5> kAppNameTexts = {
    "카카오톡", "KakaoTalk", "Phone Link", "휴대폰과 연결", "Your Phone"};

inline constexpr std::string_view kNotifySourcePhoneLink = "windows_toast:phone_link";
inline constexpr std::string_view kNotifySourcePc = "windows_toast:pc";

// The explanation the status shows.
inline constexpr std::string_view kNotifyHow =
    "휴대폰과 연결(Phone Link)로 휴대폰 카카오톡 알림을 PC에 받으면 그 미리보기를 모읍니다. "
    "PC 카카오톡 자체 팝업은 Windows 알림 DB에 남지 않습니다.";

// What one toast says.
struct ToastText {
  std::optional<std::string> room;    // the attribution, when there is one
  std::optional<std::string> sender;  // the first text, when there are two or more
  std::string preview;                // never empty, valid UTF-8, at most 500 characters
  friend bool operator==(const ToastText&, const ToastText&) = default;
};

// One row for the archive's `notifications` table.
struct CapturedNotification {
  std::string received_at;
  std::optional<std::string> room;
  std::optional<std::string> sender;
  std::string preview;
  std::string source;
  std::string source_key;
};

// Decodes the XML character references of `text` (valid UTF-8): the five named ones and decimal or
// hexadecimal numeric ones naming a Unicode scalar value, closed by `;` within the 10 characters
// after `&`. Any other `&` stays as written. The result is valid UTF-8 and never longer than
// `text`.
std::string decode_xml_references(std::string_view text);

// Reads a toast payload (arbitrary bytes; invalid UTF-8 is replaced by U+FFFD) as described at the
// top of this file. nullopt when no text is left.
std::optional<ToastText> parse_toast(std::string_view payload);

// The arrival time (FILETIME ticks) as local wall-clock `YYYY-MM-DD HH:MM:SS`. The local offset is
// the one in effect at the arrival itself (local clock minus UTC clock, rounded to the nearest
// quarter hour), so a toast reads the same on every pass, before and after a daylight-saving
// change. nullopt for ticks outside what the clock can hold (roughly the years 1678 to 2262).
std::optional<std::string> arrival_time_text(std::int64_t arrival_ticks);

// $LOCALAPPDATA/Microsoft/Windows/Notifications/wpndatabase.db when LOCALAPPDATA names an absolute
// folder and the file exists; nullopt otherwise.
std::optional<std::filesystem::path> notify_db_path();

// Empties `working_folder` (creating it and its missing parents with mode 0700), copies the
// database and, when present, its -wal into it as wpndatabase.db and wpndatabase.db-wal (mode
// 0600, whatever the originals'), and opens the copy read-write so that SQLite can apply the
// copied log. The original is only read. Errors name what failed.
Result<db::Connection> copy_notify_db(const std::filesystem::path& database,
                                      const std::filesystem::path& working_folder);

enum class CaptureOutcome {
  kOff,            // notify_feed is false
  kNoDatabase,     // notify_db_path found nothing
  kUnchanged,      // the Windows files are as the previous pass saw them
  kFailed,         // copying or reading the Windows database failed; retried once it changes
  kArchiveFailed,  // the archive could not be written; rolled back, retried on the next pass
  kDone,           // the database was read (and new toasts stored)
};

struct CapturePass {
  CaptureOutcome outcome = CaptureOutcome::kOff;
  int offered = 0;  // KakaoTalk toasts with text in the copy
  int stored = 0;   // of those, rows new to the archive
  std::string error;
};

// One capture pass for `data_folder`: re-reads notify_feed, compares the Windows files with the
// change marker (process-wide, behind its own lock; remembers existence and modification time of
// the database and its -wal), copies into data folder/tmp/wpn when they changed, and stores every
// KakaoTalk toast with INSERT OR IGNORE in one transaction. The working folder is removed
// afterwards. Failures only end the pass; nothing throws. Passes are serialised process-wide.
CapturePass run_capture_pass(const std::filesystem::path& data_folder);

// The capture thread's body: sleeps `interval` (in short slices, so `stop` is seen promptly), then
// runs a pass for the data folder that `state` holds at that moment; until `stop` is set. A failed
// pass is logged as "notification capture failed: <error>".
void run_notification_capture(const SharedAppState& state, const std::atomic<bool>& stop,
                              std::chrono::milliseconds interval = kNotifyCaptureInterval);

// The notification-feed report, keys in this order:
//   enabled                  notify_feed
//   windows_notification_db  whether notify_db_path finds the database
//   kakao_sources            [{"source", "current_toasts"}] per KakaoTalk handler, read from a copy
//                            in a new private folder (platform::make_private_temp_folder,
//                            murmel-wpn-status-XXXXXX), removed afterwards; [] on any failure
//   stored                   {"count", "last_received_at" (null when none)} from the archive's
//                            notifications table; 0 and null when the archive or table is missing
//   how                      kNotifyHow
// Never fails. Safe to call from several threads: the copies are made one at a time.
Json notification_status(const std::filesystem::path& data_folder);

// For tests: `hook` (empty for none) is called with the folder of each status copy while the copy
// is open there.
void set_status_copy_hook(std::function<void(const std::filesystem::path&)> hook);

}  // namespace murmel
