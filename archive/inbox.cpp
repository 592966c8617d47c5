#include "archive/inbox.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "archive/database.h"
#include "archive/export_parser.h"
#include "archive/ingest.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/file.h"
#include "platform/hash.h"
#include "platform/stable_file.h"

namespace murmel {
namespace {

constexpr std::size_t kMaxRememberedHashes = 5000;
constexpr const char* kInboxHint =
    "카톡에서 Ctrl+S로 저장한 txt를 이 폴더에 넣으면 포커스 없이 DB에 쌓입니다.";

std::mutex inbox_mutex;

// Larger files are refused before a byte is read: no chat export comes near it, and the ingest
// holds a file in memory.
constexpr std::int64_t kMaxExportBytes = std::int64_t{2} << 30;
constexpr std::string_view kPartialSuffix = ".partial";

// Decided on the name itself: a name that is only ".txt" has no extension for std::filesystem
// (it reads as a hidden file's stem), and would otherwise sit in the inbox unexplained for ever.
bool has_txt_extension(const std::filesystem::path& path) {
  return to_lower_ascii(path_text(path.filename())).ends_with(".txt");
}

// The file name without its ".txt" (empty for a file named ".txt").
std::string name_without_txt(const std::filesystem::path& file) {
  std::string name = path_text(file.filename());
  name.resize(name.size() - std::min<std::size_t>(name.size(), 4));
  return name;
}

// Entries named *.txt, in path order, whatever they are: what is not a regular file is reported.
std::vector<std::filesystem::path> waiting_entries(const std::filesystem::path& inbox) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(inbox, ec), end; !ec && it != end; it.increment(ec)) {
    if (has_txt_extension(it->path())) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The room title an inbox file is filed under: its first line, unless that line is itself a
// message (the parser would then drop the message as the title), else the file name.
std::string choose_title(std::string_view bytes, const std::filesystem::path& file) {
  std::string_view text = strip_bom(bytes);
  text = text.substr(0, text.find('\n'));
  std::string first = decode_utf8_lossy(text);
  std::string_view trimmed = trim_unicode(first);
  std::string title(take_chars(trimmed, 120));
  if (!title.empty() && !is_dated_message_line(trim_unicode(title))) return title;
  std::string stem = name_without_txt(file);
  return stem.empty() ? std::string("room") : stem;
}

// The lines KakaoTalk puts at the top of every export: "<room> 님과 카카오톡 대화" (or
// "<room> 카카오톡 대화") and "저장한 날짜 : ...", or their English forms.
bool has_export_header(std::string_view text) {
  text = strip_bom(text);
  int lines = 0;
  while (!text.empty() && lines < 3) {
    const std::size_t cut = text.find('\n');
    std::string line = decode_utf8_lossy(text.substr(0, cut));
    text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
    std::string_view trimmed = trim_unicode(line);
    if (trimmed.empty()) continue;
    ++lines;
    if (trimmed.find("카카오톡 대화") != std::string_view::npos ||
        trimmed.starts_with("KakaoTalk Chats with") || trimmed.starts_with("저장한 날짜") ||
        trimmed.starts_with("Date Saved")) {
      return true;
    }
  }
  return false;
}

// Whether the bytes read as an export: its header, or at least one message the parser finds.
// Files with the header (all real exports) are not parsed here a second time.
bool looks_like_export(const std::string& text) {
  if (has_export_header(text)) return true;
  bool any = false;
  ExportReader(text, std::string("x")).for_each_message([&](const ParsedMessage&) { any = true; });
  return any;
}

// A snapshot name that no earlier snapshot of the room holds, nor a partial one.
std::filesystem::path free_snapshot_path(const std::filesystem::path& folder,
                                         const std::string& stamp) {
  for (int n = 1;; ++n) {
    const auto name = stamp + (n == 1 ? std::string() : "-" + std::to_string(n)) + ".txt";
    std::error_code ec, partial_ec;
    if (!std::filesystem::exists(folder / path_from_text(name), ec) &&
        !std::filesystem::exists(folder / path_from_text("." + name + std::string(kPartialSuffix)),
                                 partial_ec)) {
      return folder / path_from_text(name);
    }
  }
}

std::filesystem::path partial_path(const std::filesystem::path& snapshot) {
  return snapshot.parent_path() /
         path_from_text("." + path_text(snapshot.filename()) + std::string(kPartialSuffix));
}

// Partial snapshots whose pass was interrupted: under the inbox lock no other pass is running,
// so each one is either an ingest that committed (the export row names the snapshot: finish the
// rename) or one that did not (remove it).
void settle_partial_snapshots(const std::filesystem::path& data_folder) {
  std::vector<std::filesystem::path> partials;
  std::error_code ec;
  for (std::filesystem::directory_iterator room(data_folder / "rooms", ec), end; !ec && room != end;
       room.increment(ec)) {
    std::error_code snapshots_ec;
    for (std::filesystem::directory_iterator it(room->path() / "snapshots", snapshots_ec), last;
         !snapshots_ec && it != last; it.increment(snapshots_ec)) {
      const std::string name = path_text(it->path().filename());
      if (name.starts_with('.') && name.ends_with(kPartialSuffix)) partials.push_back(it->path());
    }
  }
  if (partials.empty()) return;
  // No archive: no ingest ever committed. A writable connection otherwise: after a killed writer
  // only one may recover the archive's journal. When it cannot be read, the partials wait.
  std::optional<db::Connection> connection;
  std::error_code exists_ec;
  if (std::filesystem::exists(archive_path(data_folder), exists_ec)) {
    auto opened = open_archive(data_folder);
    if (!opened) return;
    connection.emplace(std::move(*opened));
  }
  for (const auto& partial : partials) {
    const std::string name = path_text(partial.filename());
    const auto snapshot = partial.parent_path() /
                          path_from_text(name.substr(1, name.size() - 1 - kPartialSuffix.size()));
    bool committed = false;
    if (connection) {
      auto find = connection->prepare("SELECT 1 FROM exports WHERE path = ? LIMIT 1");
      if (!find) return;
      find->bind(1, stored_export_path(snapshot));
      auto found = find->step();
      if (!found) return;
      committed = *found;
    }
    std::error_code move_ec;
    if (committed) {
      std::filesystem::rename(partial, snapshot, move_ec);
    } else {
      std::filesystem::remove(partial, move_ec);
    }
  }
}

// The state files only passes write, each through a temporary renamed into place: a pass killed
// between the two leaves the temporary behind. Under the inbox lock no other pass is writing.
void remove_interrupted_state_writes(const std::filesystem::path& data_folder) {
  platform::remove_atomic_write_leftovers(data_folder / "inbox_state.json");
  std::error_code ec;
  for (std::filesystem::directory_iterator room(data_folder / "rooms", ec), end; !ec && room != end;
       room.increment(ec)) {
    platform::remove_atomic_write_leftovers(room->path() / "meta.json");
    platform::remove_atomic_write_leftovers(room->path() / "state.json");
  }
}

// Records a pass's outcome for the room: the ingest document, or the error of a failed ingest
// (the last good ingest stays).
void update_room_state(const std::filesystem::path& room_folder, const Result<Json>& ingest) {
  auto path = room_folder / "state.json";
  Json state = platform::read_json_object_file(path);
  state["last_status"] = ingest ? "inbox_ok" : "inbox_error";
  if (ingest) {
    state["last_ingest"] = *ingest;
    state.erase("last_error");
  } else {
    state["last_error"] = ingest.error();
  }
  state["source"] = "inbox";
  state["updated_at"] = utc_file_stamp(now());
  (void)platform::write_file_atomic(path, dump_pretty(state));
}

Json skipped(const std::string& name, std::string_view reason) {
  return Json{{"file", name}, {"skipped", true}, {"reason", reason}};
}

// The hashes of the files earlier passes took in, so that the same bytes are not taken twice.
std::set<std::string> remembered_hashes(const Json& inbox_state) {
  std::set<std::string> hashes;
  if (auto it = inbox_state.find("processed_hashes"); it != inbox_state.end() && it->is_array()) {
    for (const auto& h : *it) {
      if (h.is_string()) hashes.insert(h.get<std::string>());
    }
  }
  return hashes;
}

// Keeps the last kMaxRememberedHashes of them in byte order, and stamps the state.
void remember_hashes(Json& inbox_state, const std::set<std::string>& hashes) {
  Json kept = Json::array();
  auto first =
      hashes.size() > kMaxRememberedHashes
          ? std::next(hashes.begin(), static_cast<long>(hashes.size() - kMaxRememberedHashes))
          : hashes.begin();
  for (auto it = first; it != hashes.end(); ++it) kept.push_back(*it);
  inbox_state["processed_hashes"] = std::move(kept);
  inbox_state["updated_at"] = utc_offset_text(now());
}

// What a pass says about each file, in the order it met them, and the first error among them.
class PassReport {
 public:
  explicit PassReport(std::filesystem::path processed_folder)
      : processed_folder_(std::move(processed_folder)) {}
  const std::filesystem::path& processed_folder() const { return processed_folder_; }

  void skip(const std::string& name, std::string_view reason) {
    results_.push_back(skipped(name, reason));
  }

  // A file no later pass could take either goes into inbox/processed, named by why.
  void set_aside(const std::filesystem::path& file, std::string_view reason) {
    const std::string name = path_text(file.filename());
    (void)platform::make_file_private(file);
    std::error_code ec;
    auto moved_to = processed_folder_ / path_from_text(utc_compact_stamp(now()) + "_" +
                                                       std::string(reason) + "_" + name);
    std::filesystem::rename(file, moved_to, ec);
    Json entry = skipped(name, reason);
    entry["processed_as"] = ec ? Json(nullptr) : Json(path_text(moved_to));
    results_.push_back(std::move(entry));
  }

  void unreadable(const std::filesystem::path& file, const platform::FileFailure& failure) {
    const std::string name = path_text(file.filename());
    switch (failure.problem) {
      case platform::FileProblem::kVanished:
        return skip(name, "vanished");
      case platform::FileProblem::kNotRegular:
        return skip(name, "not_a_regular_file");
      case platform::FileProblem::kTooLarge:
        return set_aside(file, "too_large");
      case platform::FileProblem::kChanged:
        return skip(name, "still_writing");
      case platform::FileProblem::kUnreadable:
        return skip(name, "locked");
    }
  }

  void failed(Json entry, const std::string& text) {
    entry["error"] = text;
    if (!first_error_) first_error_ = text;
    results_.push_back(std::move(entry));
  }

  void taken(Json entry) {
    results_.push_back(std::move(entry));
    ++processed_;
  }

  Json document(const std::filesystem::path& inbox) && {
    Json document{{"ok", !first_error_}};
    if (first_error_) document["error"] = *first_error_;
    document.update(Json{{"mode", "inbox"},
                         {"inbox", path_text(inbox)},
                         {"processed", processed_},
                         {"results", std::move(results_)},
                         {"hint", kInboxHint}});
    return document;
  }

 private:
  std::filesystem::path processed_folder_;
  Json results_ = Json::array();
  std::optional<std::string> first_error_;
  std::int64_t processed_ = 0;
};

// The file's stamp, waited for until the file has been still for `settle` seconds as long as
// `wait_until` allows; a younger stamp than that when it does not.
platform::FileResult<platform::FileStamp> settled_stamp(
    const std::filesystem::path& file, double settle,
    std::chrono::steady_clock::time_point wait_until) {
  auto stamp = platform::stat_regular_file(file);
  while (stamp && stamp->size <= kMaxExportBytes &&
         platform::seconds_since_change(*stamp) < settle) {
    const auto left =
        std::chrono::duration<double>(settle - platform::seconds_since_change(*stamp) + 0.05);
    if (std::chrono::steady_clock::now() + left > wait_until) break;
    std::this_thread::sleep_for(left);
    stamp = platform::stat_regular_file(file);
  }
  return stamp;
}

// Files an export under its room: a snapshot of the bytes, the ingest, the room's state; then
// moves the inbox file into inbox/processed. True when the archive took it.
bool take_export(const std::filesystem::path& data_folder, const std::filesystem::path& file,
                 std::string bytes, TimePoint started, PassReport& report) {
  const std::string name = path_text(file.filename());
  const std::string title = choose_title(bytes, file);
  const std::string slug = room_slug(title);
  const auto room_folder = data_folder / "rooms" / path_from_text(slug);
  std::error_code ec;
  (void)platform::create_private_folders(room_folder / "snapshots");
  if (!std::filesystem::exists(room_folder / "meta.json", ec)) {
    Json meta{{"title", title}, {"slug", slug}, {"created_at", utc_file_stamp(started)}};
    (void)platform::write_file_atomic(room_folder / "meta.json", dump_pretty(meta));
  }
  // The snapshot goes in under a partial name and gets its own once the ingest that records it
  // committed: an interrupted or failed pass leaves no copy the archive does not know.
  const auto snapshot = free_snapshot_path(room_folder / "snapshots", utc_file_stamp(started));
  const auto partial = partial_path(snapshot);
  if (auto written = platform::write_new_file(partial, bytes); !written) {
    report.failed(skipped(name, "snapshot_failed"), written.error());
    return false;
  }
  // The snapshot holds exactly these bytes: ingest takes them over instead of reading the
  // snapshot back.
  auto ingested = ingest_export(data_folder, snapshot, std::move(bytes), title);
  if (!ingested) {
    std::filesystem::remove(partial, ec);
    update_room_state(room_folder, ingested);
    Json entry = skipped(name, "ingest_failed");
    entry["room"] = title;
    report.failed(std::move(entry), ingested.error());
    return false;
  }
  Json snapshot_text = path_text(snapshot);
  if ((*ingested)["duplicate_export"] == true) {
    // The room already holds an export of these bytes, with its own snapshot.
    std::filesystem::remove(partial, ec);
    snapshot_text = nullptr;
  } else {
    // Should this fail, the next pass finds the partial file named by the archive and renames it.
    std::filesystem::rename(partial, snapshot, ec);
  }

  auto moved_to = report.processed_folder() /
                  path_from_text(utc_compact_stamp(started) + "_" + slug + "_" + name);
  std::filesystem::rename(file, moved_to, ec);
  if (ec) moved_to = file;
  update_room_state(room_folder, ingested);
  report.taken({{"file", name},
                {"skipped", false},
                {"room", title},
                {"snapshot", std::move(snapshot_text)},
                {"ingest", std::move(*ingested)},
                {"processed_as", path_text(moved_to)}});
  return true;
}

// One waiting file: waited for, read whole, and taken in unless its bytes were taken before or
// are no export.
void pass_file(const std::filesystem::path& data_folder, const std::filesystem::path& file,
               double settle, std::chrono::steady_clock::time_point wait_until,
               std::set<std::string>& hashes, PassReport& report) {
  const std::string name = path_text(file.filename());
  auto stamp = settled_stamp(file, settle, wait_until);
  if (!stamp) return report.unreadable(file, stamp.error());
  if (stamp->size > kMaxExportBytes) return report.set_aside(file, "too_large");
  // A young file the caller would not wait for is left for the next pass.
  if (platform::seconds_since_change(*stamp) < settle) return report.skip(name, "still_writing");
  auto bytes = platform::read_stable_file(file, *stamp, kMaxExportBytes);
  if (!bytes) return report.unreadable(file, bytes.error());
  // Kept in inbox/processed: private like every file of the data folder.
  (void)platform::make_file_private(file);
  const std::string hash = platform::sha256_hex(*bytes);
  const TimePoint started = now();
  if (hashes.contains(hash)) {
    std::error_code ec;
    std::filesystem::rename(
        file,
        report.processed_folder() / path_from_text(utc_compact_stamp(started) + "_dup_" + name),
        ec);
    return report.skip(name, "duplicate_hash");
  }
  if (auto utf8 = utf16_with_bom_to_utf8(*bytes)) *bytes = std::move(*utf8);
  if (!looks_like_export(*bytes)) return report.set_aside(file, "not_an_export");
  if (take_export(data_folder, file, std::move(*bytes), started, report)) hashes.insert(hash);
}

}  // namespace

std::filesystem::path inbox_folder(const std::filesystem::path& data_folder) {
  auto inbox = data_folder / "inbox";
  (void)platform::create_private_folders(inbox / "processed");
  return inbox;
}

std::int64_t pending_count(const std::filesystem::path& data_folder) {
  std::int64_t count = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(data_folder / "inbox", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (has_txt_extension(it->path())) ++count;
  }
  return count;
}

Json run_inbox_pass(const std::filesystem::path& data_folder, const InboxPassOptions& options) {
  std::lock_guard lock(inbox_mutex);
  const auto inbox = inbox_folder(data_folder);
  const auto state_path = data_folder / "inbox_state.json";
  auto pass_lock = platform::FileLock::acquire(data_folder / "inbox.lock");
  if (!pass_lock) return error_document(pass_lock.error());
  settle_partial_snapshots(data_folder);
  remove_interrupted_state_writes(data_folder);

  Json inbox_state = platform::read_json_object_file(state_path);
  std::set<std::string> hashes = remembered_hashes(inbox_state);
  const auto settle_seconds = std::chrono::duration<double>(options.settle).count();
  const auto wait_until = std::chrono::steady_clock::now() + options.wait_for_settle;
  PassReport report(inbox / "processed");
  for (const auto& file : waiting_entries(inbox)) {
    const double settle =
        options.complete.contains(path_text(file.filename())) ? 0.0 : settle_seconds;
    pass_file(data_folder, file, settle, wait_until, hashes, report);
  }
  remember_hashes(inbox_state, hashes);
  (void)platform::write_file_atomic(state_path, dump_pretty(inbox_state));
  return std::move(report).document(inbox);
}

}  // namespace murmel
