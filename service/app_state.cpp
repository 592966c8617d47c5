/*
 * Records an inbox pass in the shared state: the summary and the time are prepared before locking,
 * so the mutex covers only the three field updates.
 */
#include "service/app_state.h"

namespace murmel {

std::uint64_t record_pass(AppState& state, const Json& pass_result) {
  Json files = Json::array();
  if (auto it = pass_result.find("results"); it != pass_result.end() && it->is_array()) {
    for (const auto& entry : *it) {
      // An entry without a skipped key counts as skipped.
      if (entry.value("skipped", true) == false) files.push_back(entry.value("file", ""));
    }
  }
  Json last{{"processed", pass_result.value("processed", 0)}, {"files", std::move(files)}};
  TimePoint at = now();
  std::lock_guard lock(state.mutex);
  state.inbox_last_run = at;
  state.inbox_last_result = std::move(last);
  return ++state.inbox_last_pass;
}

}  // namespace murmel
