// The rule-based graph, timed in-process.
//
//   graph_bench DATA_FOLDER [--force]
//       one rule run: the run's answer and its wall time.
//   graph_bench DATA_FOLDER --view [QUERY] [RUNS]
//       GET /api/v1/graph?QUERY (default "limit=400") RUNS times (default 20): median, fastest and
//       slowest wall time, median CPU time (on a loaded host the wall time is mostly waiting), and
//       the answer's size and FNV-1a hash, so that two builds can be shown to give the same bytes.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "graph/queries.h"
#include "graph/rules.h"

namespace {

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// "type=Person&room=x&limit=400" as the graph view's filter; no percent-decoding, the benchmark's
// queries need none.
murmel::GraphFilter parse_filter(std::string_view text) {
  murmel::GraphFilter filter;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    const auto eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    const std::string value(eq == std::string_view::npos ? std::string_view()
                                                         : pair.substr(eq + 1));
    if (name == "type") filter.type = value;
    if (name == "room") filter.room = value;
    if (name == "limit") filter.limit = std::strtoll(value.c_str(), nullptr, 10);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
  }
  return filter;
}

double cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

int time_view(const char* data_folder, const char* query_text, int runs) {
  const murmel::GraphFilter filter = parse_filter(query_text);
  std::vector<double> times;
  std::vector<double> cpu_times;
  std::string body;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_ms();
    auto answer = murmel::graph_view(data_folder, filter);
    times.push_back(elapsed_ms(start));
    cpu_times.push_back(cpu_ms() - cpu_start);
    if (!answer) {
      std::fprintf(stderr, "graph view failed: %s\n", answer.error().c_str());
      return 1;
    }
    body = murmel::dump_compact(*answer);
  }
  std::sort(times.begin(), times.end());
  std::sort(cpu_times.begin(), cpu_times.end());
  std::printf(
      "?%s: median %.1f ms, fastest %.1f ms, slowest %.1f ms, CPU median %.1f ms over %d runs; "
      "%zu bytes, hash %016llx\n",
      query_text, times[times.size() / 2], times.front(), times.back(),
      cpu_times[cpu_times.size() / 2], runs, body.size(),
      static_cast<unsigned long long>(fnv1a(body)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: graph_bench DATA_FOLDER [--force]\n"
                 "       graph_bench DATA_FOLDER --view [QUERY] [RUNS]\n");
    return 2;
  }
  if (argc > 2 && std::strcmp(argv[2], "--view") == 0) {
    const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 20;
    return time_view(argv[1], argc > 3 ? argv[3] : "limit=400", runs);
  }
  const bool force = argc > 2 && std::strcmp(argv[2], "--force") == 0;
  const auto start = std::chrono::steady_clock::now();
  auto result = murmel::run_graph_rules(argv[1], force);
  const double ms = elapsed_ms(start);
  if (!result) {
    std::fprintf(stderr, "graph run failed: %s\n", result.error().c_str());
    return 1;
  }
  std::printf("%s %.1f ms\n", murmel::dump_compact(*result).c_str(), ms);
  return 0;
}
