#include "app/background.h"

#include <mutex>

#include "ai/extract.h"
#include "archive/inbox.h"
#include "common/sleep.h"
#include "common/time.h"
#include "graph/rules.h"
#include "platform/log.h"

namespace murmel {

void catch_up_graph(const std::filesystem::path& data_folder) {
  auto ran = run_graph_rules(data_folder, false);
  if (!ran) platform::log_line("graph rules failed: " + ran.error());
  // The extraction estimate only reads: its counts are kept here, after what was written. A
  // failure costs the next estimate a longer read and is tried again next round.
  (void)keep_extraction_counts(data_folder);
}

void run_inbox_watcher(const SharedAppState& state, const std::function<void()>& after_round,
                       const std::atomic<bool>& stop, std::chrono::milliseconds interval) {
  while (!stop.load()) {
    if (sleep_unless_stopped(interval, stop)) break;
    std::filesystem::path data_folder;
    {
      std::lock_guard lock(state->mutex);
      data_folder = state->data_folder;
    }
    if (pending_count(data_folder) > 0) {
      Json result = run_inbox_pass(data_folder);
      record_pass(*state, result);
    }
    if (after_round) after_round();
  }
}

}  // namespace murmel
