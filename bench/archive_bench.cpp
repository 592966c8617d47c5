// Read queries against an existing archive.
//
//   MURMEL_BENCH_DATA=<data folder>  a data folder holding murmel.db (for example the one that
//                                    run_archive.sh fills with 1,010,000 messages)
//
// Each call opens its own read-only connection, runs its statements and closes it again, just as
// the app does, so the figures include the open. Wall time is what counts: the database file is
// read through the OS page cache, and the first round is discarded as warm-up.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "archive/database.h"
#include "archive/queries.h"

namespace {

namespace fs = std::filesystem;

// The data folder from the environment; skips the benchmark when it is not usable.
bool data_folder(benchmark::State& state, fs::path& out) {
  const char* dir = std::getenv("MURMEL_BENCH_DATA");
  if (!dir || !*dir) {
    state.SkipWithError("set MURMEL_BENCH_DATA to a data folder holding murmel.db");
    return false;
  }
  out = dir;
  std::error_code ec;
  if (!fs::exists(murmel::archive_path(out), ec)) {
    state.SkipWithError("MURMEL_BENCH_DATA holds no murmel.db");
    return false;
  }
  return true;
}

// Runs `query` once outside the timing (warm-up, and the answer is checked), then measures it.
// Returns the warm-up answer, or nothing when the benchmark was skipped.
template <typename Query>
murmel::Json run_query(benchmark::State& state, Query query) {
  fs::path data;
  if (!data_folder(state, data)) return nullptr;
  murmel::Json warm = query(data);
  if (!warm.value("ok", false)) {
    state.SkipWithError(("the query failed: " + warm.dump()).c_str());
    return nullptr;
  }
  for (auto _ : state) {
    murmel::Json answer = query(data);
    benchmark::DoNotOptimize(&answer);
  }
  return warm;
}

void BM_ArchiveStats(benchmark::State& state) {
  murmel::Json stats =
      run_query(state, [](const fs::path& data) { return murmel::archive_stats(data); });
  if (stats.is_object()) state.counters["messages"] = stats.value("messages", 0.0);
}
BENCHMARK(BM_ArchiveStats)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListRooms(benchmark::State& state) {
  murmel::Json rooms =
      run_query(state, [](const fs::path& data) { return murmel::list_rooms(data); });
  if (rooms.is_object()) state.counters["rooms"] = rooms.value("count", 0.0);
}
BENCHMARK(BM_ListRooms)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
