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
//   rooms/<slug>/state.json   {"last_status": "inbox_ok", "last_ingest", "source": "inbox",
//                              "updated_at": <UTC file stamp>}, other keys kept
//   rooms/<slug>/snapshots/<UTC YYYY-MM-DDTHH-MM-SS>[-N].txt
//                             byte-for-byte copies of ingested files; exports.path points here.
//                             Two snapshots of one room in the same second get -2, -3, ...

#include <cstdint>
#include <filesystem>

#include "common/json.h"

namespace murmel {

// data folder/inbox; creates inbox/processed (and so inbox) when missing, errors ignored.
std::filesystem::path inbox_folder(const std::filesystem::path& data_folder);

// Entries of the inbox whose extension is txt in any letter case; 0 when it cannot be listed.
std::int64_t pending_count(const std::filesystem::path& data_folder);

// Takes every waiting file: snapshot, ingest, move aside, remember its hash. Passes are serialised
// by a process-wide lock, whichever thread starts them.
Json run_inbox_pass(const std::filesystem::path& data_folder);

}  // namespace murmel
