#pragma once
// The rule-based graph extraction: every room becomes a Room entity, every sender a Person who is
// a member_of the room, and every message the schedule detector recognises an Event or Task tied
// to its sender, its room and its place. No AI is involved.
//
// Runs are incremental (graph_progress, origin "rule", per room plus the whole-archive marker in
// room 0), one at a time in the process, and each run is one transaction: a run that fails or is
// killed leaves the graph as it was, and the next run repeats the work.

#include <filesystem>

#include "common/json.h"
#include "common/result.h"

namespace murmel {

// Without a database file: {"ok": true, "changed": false, "rooms": 0}, and no file is created.
// Nothing new (and not forced): {"ok": true, "changed": false}.
// A run: {"ok": true, "changed": true, "rooms": processed rooms, "events": n, "tasks": n}.
// `force` re-reads every room and message from the start. Thread-safe; callers wait for a run in
// progress. The error is the first database error; the run's writes are rolled back.
Result<Json> run_graph_rules(const std::filesystem::path& data_folder, bool force);

}  // namespace murmel
