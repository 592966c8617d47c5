#pragma once
// The inbox: the one door through which exported chat files enter the archive.
//
// Files under the data folder:
//   inbox/                    exports waiting to be ingested (*.txt, any letter case)
//   inbox/processed/          originals after their pass: <compact stamp>_<slug>_<name>, or
//                             <compact stamp>_dup_<name> for content seen before
//   inbox_state.json          {"processed_hashes": [sorted SHA-256 hex, at most 5000 greatest],
//                              "updated_at": "<UTC YYYY-MM-DDTHH:MM:SS>+00:00"}, other keys kept
//   rooms/<slug>/meta.json    {"title", "slug", "created_at": <UTC file stamp>}, written once
//                             and <compact stamp>_<reason>_<name> for files refused for good
//   inbox.lock                taken by a pass for its whole run, so that programs sharing the
//                             data folder take turns
//   rooms/<slug>/state.json   {"last_status": "inbox_ok", "last_ingest", "source": "inbox",
//                              "updated_at": <UTC file stamp>}, other keys kept; after a failed
//                             ingest "last_status": "inbox_error" and "last_error": <text>
//   rooms/<slug>/snapshots/<UTC YYYY-MM-DDTHH-MM-SS>[-N].txt
//                             copies of ingested files (UTF-16 files as the UTF-8 text ingested);
//                             exports.path points here. Two snapshots of one room in the same
//                             second get -2, -3, ... A snapshot is written as .<name>.partial and
//                             renamed once its ingest committed; a pass finds a leftover partial
//                             of an interrupted pass and completes or removes it.
//
// What a pass does with each file (the `reason` of a skipped file in the pass document):
//   taken once its inode has not changed for `settle` and it did not change while being read
//   left for the next pass: "still_writing", "locked" (unreadable), "ingest_failed" and
//     "snapshot_failed" (with "error"; nothing is recorded, so the next pass tries again)
//   left alone: "not_a_regular_file" (a link, folder, pipe...), "vanished" (moved away meanwhile)
//   moved to processed/ unread into the archive: "duplicate_hash", "not_an_export" (no message
//     and no export header, also after reading UTF-16), "too_large" (over 2 GiB)

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "common/json.h"

namespace murmel {

// data folder/inbox; creates inbox/processed (and so inbox) when missing, errors ignored.
std::filesystem::path inbox_folder(const std::filesystem::path& data_folder);

// Entries of the inbox whose extension is txt in any letter case; 0 when it cannot be listed.
std::int64_t pending_count(const std::filesystem::path& data_folder);

struct InboxPassOptions {
  // How long a file's inode must have stayed unchanged before it is taken: a download or a copy
  // still under way is left for the next pass.
  std::chrono::milliseconds settle{2000};
  // How long in all the pass may wait for young files to settle instead of leaving them: for a
  // one-shot command, which has no next pass.
  std::chrono::milliseconds wait_for_settle{0};
  // Names of files in the inbox that the caller itself wrote whole and closed: taken at once.
  std::set<std::string> complete{};
};

// Takes every waiting file: snapshot, ingest, move aside, remember its hash. Passes are serialised
// by a process-wide lock, whichever thread starts them, and by inbox.lock between processes. "ok"
// is false (with the first "error") when a file is left because its ingest or snapshot failed.
Json run_inbox_pass(const std::filesystem::path& data_folder, const InboxPassOptions& options = {});

}  // namespace murmel
