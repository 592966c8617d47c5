#include "archive/inbox.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

#include "archive/export_parser.h"
#include "archive/ingest.h"
#include "common/hash.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/file.h"

namespace murmel {
namespace {

constexpr std::size_t kMaxRememberedHashes = 5000;
constexpr const char* kInboxHint =
    "카톡에서 Ctrl+S로 저장한 txt를 이 폴더에 넣으면 포커스 없이 DB에 쌓입니다.";

std::mutex inbox_mutex;

bool has_txt_extension(const std::filesystem::path& path) {
  return to_lower_ascii(path.extension().string()) == ".txt";
}

std::vector<std::filesystem::path> waiting_files(const std::filesystem::path& inbox) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(inbox, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_regular_file(type_ec) && has_txt_extension(it->path())) files.push_back(it->path());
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
  std::string stem = file.stem().string();
  return stem.empty() ? std::string("room") : stem;
}

// A snapshot name that no earlier snapshot of the room holds.
Result<std::filesystem::path> write_snapshot(const std::filesystem::path& folder,
                                             const std::string& stamp, std::string_view bytes) {
  std::string error_text;
  for (int n = 1; n <= 1000; ++n) {
    auto path = folder / (stamp + (n == 1 ? std::string() : "-" + std::to_string(n)) + ".txt");
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) continue;
    auto written = platform::write_new_file(path, bytes);
    if (written) return path;
    error_text = written.error();
  }
  return error(error_text);
}

void update_room_state(const std::filesystem::path& room_folder, const Json& ingest) {
  auto path = room_folder / "state.json";
  Json state = platform::read_json_object_file(path);
  state["last_status"] = "inbox_ok";
  state["last_ingest"] = ingest;
  state["source"] = "inbox";
  state["updated_at"] = utc_file_stamp(now());
  (void)platform::write_file_atomic(path, dump_pretty(state));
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

Json run_inbox_pass(const std::filesystem::path& data_folder) {
  std::lock_guard lock(inbox_mutex);
  const auto inbox = inbox_folder(data_folder);
  const auto processed_folder = inbox / "processed";
  const auto state_path = data_folder / "inbox_state.json";

  Json inbox_state = platform::read_json_object_file(state_path);
  std::set<std::string> hashes;
  if (auto it = inbox_state.find("processed_hashes"); it != inbox_state.end() && it->is_array()) {
    for (const auto& h : *it) {
      if (h.is_string()) hashes.insert(h.get<std::string>());
    }
  }

  Json results = Json::array();
  std::int64_t processed = 0;
  for (const auto& file : waiting_files(inbox)) {
    const std::string name = file.filename().string();
    auto bytes = platform::read_file(file);
    if (!bytes) {
      results.push_back({{"file", name}, {"skipped", true}, {"reason", "locked"}});
      continue;
    }
    // Kept in inbox/processed: private like every file of the data folder.
    (void)platform::make_file_private(file);
    const std::string hash = sha256_hex(*bytes);
    const TimePoint started = now();
    if (hashes.contains(hash)) {
      std::error_code ec;
      std::filesystem::rename(file,
                              processed_folder / (utc_compact_stamp(started) + "_dup_" + name), ec);
      results.push_back({{"file", name}, {"skipped", true}, {"reason", "duplicate_hash"}});
      continue;
    }

    const std::string title = choose_title(*bytes, file);
    const std::string slug = room_slug(title);
    const auto room_folder = data_folder / "rooms" / slug;
    std::error_code ec;
    (void)platform::create_private_folders(room_folder / "snapshots");
    if (!std::filesystem::exists(room_folder / "meta.json", ec)) {
      Json meta{{"title", title}, {"slug", slug}, {"created_at", utc_file_stamp(started)}};
      (void)platform::write_file_atomic(room_folder / "meta.json", dump_pretty(meta));
    }
    auto snapshot = write_snapshot(room_folder / "snapshots", utc_file_stamp(started), *bytes);
    if (!snapshot) {
      results.push_back({{"file", name}, {"skipped", true}, {"reason", "snapshot_failed"}});
      continue;
    }
    // The snapshot holds exactly these bytes: ingest takes them over instead of reading the
    // snapshot back.
    auto ingested = ingest_export(data_folder, *snapshot, std::move(*bytes), title);
    Json ingest = ingested ? std::move(*ingested) : error_document(ingested.error());

    auto moved_to = processed_folder / (utc_compact_stamp(started) + "_" + slug + "_" + name);
    std::filesystem::rename(file, moved_to, ec);
    if (ec) moved_to = file;
    // Recorded even when the ingest failed: a file is never retried on its own.
    hashes.insert(hash);
    update_room_state(room_folder, ingest);
    results.push_back({{"file", name},
                       {"skipped", false},
                       {"room", title},
                       {"snapshot", path_text(*snapshot)},
                       {"ingest", std::move(ingest)},
                       {"processed_as", path_text(moved_to)}});
    ++processed;
  }

  Json kept = Json::array();
  auto first =
      hashes.size() > kMaxRememberedHashes
          ? std::next(hashes.begin(), static_cast<long>(hashes.size() - kMaxRememberedHashes))
          : hashes.begin();
  for (auto it = first; it != hashes.end(); ++it) kept.push_back(*it);
  inbox_state["processed_hashes"] = std::move(kept);
  inbox_state["updated_at"] = utc_offset_text(now());
  (void)platform::write_file_atomic(state_path, dump_pretty(inbox_state));

  return Json{{"ok", true},
              {"mode", "inbox"},
              {"inbox", path_text(inbox)},
              {"processed", processed},
              {"results", std::move(results)},
              {"hint", kInboxHint}};
}

}  // namespace murmel
