// Schedule candidates: detect_candidate per message on a mix of bodies, and list_schedule over the
// newest messages of an existing archive (MURMEL_BENCH_DATA names its data folder).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "graph/schedule.h"

namespace {

const std::vector<std::string> kBodies = {
    "내일 오후 3시 회의실A동에서 회의해요",
    "금요일까지 보고서 제출 부탁드립니다",
    "ㅋㅋㅋㅋ 진짜요?",
    "다음 주 월요일 10시에 미팅 있어요",
    "사진",
    "오늘 점심 뭐 먹을까요",
    "3월 15일 오전 11시 강남역 2번 출구에서 만나요",
    "https://example.com/docs/12345 이거 확인 부탁해요",
};

// Cycles through kBodies in order: with eight bodies, iteration 9 reuses the first. The fixed
// sent_at keeps every iteration's input the same from run to run.
void BM_DetectCandidate(benchmark::State& state) {
  const std::optional<std::string> sent_at = "2025-03-10 09:00:00";
  std::size_t i = 0, found = 0;
  for (auto _ : state) {
    auto candidate =
        murmel::detect_candidate(kBodies[i++ % kBodies.size()], "개발팀", "김민수", sent_at);
    found += candidate.has_value();
    benchmark::DoNotOptimize(candidate);
  }
  // found is summed over every iteration, so the counter reports the total number of detected
  // candidates, not the number per pass over the bodies.
  state.counters["candidates"] = static_cast<double>(found);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DetectCandidate);

void BM_ListSchedule(benchmark::State& state) {
  const char* data = std::getenv("MURMEL_BENCH_DATA");
  if (!data) {
    state.SkipWithError("set MURMEL_BENCH_DATA to a data folder holding murmel.db");
    return;
  }
  std::size_t count = 0;
  for (auto _ : state) {
    auto listed = murmel::list_schedule(data, std::nullopt, 200);
    // A failed listing skips the benchmark with the error text and leaves the loop at once.
    if (!listed) {
      state.SkipWithError(listed.error().c_str());
      return;
    }
    // Only the last iteration's size is kept for the counter.
    count = listed->size();
  }
  state.counters["candidates"] = static_cast<double>(count);
}
// UseRealTime reports wall time, so time spent off the CPU while listing counts as well.
BENCHMARK(BM_ListSchedule)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
