#pragma once
// The desktop program's background work: the inbox watcher and the graph catch-up after each of
// its rounds. Each runs on its own thread for the life of the program; a failed run changes
// nothing, is written to the log and is simply repeated on the next round.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>

#include "common/json.h"
#include "service/app_state.h"

namespace murmel {

inline constexpr std::chrono::milliseconds kInboxInterval{10'000};

// Brings the graph, and the counts the extraction estimate reads, up to date with the archive of
// `data_folder`. A failed rule run (the database busy or broken) is logged as
// "graph rules failed: <error>".
void catch_up_graph(const std::filesystem::path& data_folder);

// The watcher: every `interval`, a pass when files wait (recorded in `state`), then `after_round`
// (the graph catch-up), until `stop` is set. `stop` is seen within a tenth of a second.
void run_inbox_watcher(const SharedAppState& state, const std::function<void()>& after_round,
                       const std::atomic<bool>& stop,
                       std::chrono::milliseconds interval = kInboxInterval);

}  // namespace murmel
