// One rule-based graph run over an archive, timed: the run's answer and its wall time.
//
//   graph_bench DATA_FOLDER [--force]

#include <chrono>
#include <cstdio>
#include <cstring>

#include "common/json.h"
#include "graph/rules.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: graph_bench DATA_FOLDER [--force]\n");
    return 2;
  }
  const bool force = argc > 2 && std::strcmp(argv[2], "--force") == 0;
  const auto start = std::chrono::steady_clock::now();
  auto result = murmel::run_graph_rules(argv[1], force);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!result) {
    std::fprintf(stderr, "graph run failed: %s\n", result.error().c_str());
    return 1;
  }
  std::printf("%s %.1f ms\n", murmel::dump_compact(*result).c_str(), ms);
  return 0;
}
