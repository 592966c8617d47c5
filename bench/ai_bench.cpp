// The AI assistant's work on this PC, timed in-process on an existing archive with every room
// chosen: the retrieval of a question's excerpt and the extraction estimate.
//
//   ai_bench DATA_FOLDER [RUNS]
//       brings the rule graph up to date (once, untimed in the figures), then times
//       retrieve_context for a few typical questions and estimate_extraction RUNS times each
//       (default 20): median, fastest and slowest wall time. For the estimate it writes
//       DATA_FOLDER/ai/settings.json (OpenAI active, every room chosen) and puts back what was
//       there afterwards. Before the estimate's runs it times, once each, an estimate without
//       kept counts (when the archive has none yet), the keeping of the counts that a watcher
//       round does, and a second keeping with nothing new.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ai/chat.h"
#include "ai/extract.h"
#include "ai/routes.h"
#include "ai/settings.h"
#include "archive/database.h"
#include "common/json.h"
#include "graph/rules.h"
#include "graph/store.h"
#include "platform/file.h"

namespace {

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Whether the archive holds the extraction estimate's kept counts already.
bool connection_kept_counts(const std::filesystem::path& data) {
  auto connection = murmel::open_archive_readonly(data);
  return connection && connection->has_table("extraction_counts").value_or(false);
}

void report(const char* what, std::vector<double> times, const std::string& note) {
  std::sort(times.begin(), times.end());
  std::printf("%s: median %.1f ms, fastest %.1f ms, slowest %.1f ms over %zu runs; %s\n", what,
              times[times.size() / 2], times.front(), times.back(), times.size(), note.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ai_bench DATA_FOLDER [RUNS]\n");
    return 2;
  }
  const std::filesystem::path data = argv[1];
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;

  const auto rules_start = std::chrono::steady_clock::now();
  auto rules = murmel::run_graph_rules(data, false);
  std::printf("rule graph brought up to date in %.0f ms (%s)\n", elapsed_ms(rules_start),
              rules ? "ok" : rules.error().c_str());

  auto connection = murmel::open_graph(data);
  if (!connection) {
    std::fprintf(stderr, "cannot open the archive: %s\n", connection.error().c_str());
    return 1;
  }
  std::vector<std::int64_t> room_ids;
  murmel::Json slugs = murmel::Json::array();
  {
    auto rooms = connection->prepare("SELECT id, slug FROM rooms ORDER BY id");
    if (!rooms) return 1;
    while (true) {
      auto row = rooms->step();
      if (!row || !*row) break;
      room_ids.push_back(rooms->column_int(0));
      slugs.push_back(rooms->column_text(1));
    }
  }
  std::printf("%zu rooms chosen\n", room_ids.size());
  murmel::ArchiveReader reader(std::move(*connection));

  for (const char* question :
       {"다음 주 회의는 언제야?", "김민수가 보낸 연락 정리해줘", "프로젝트 마감 일정 알려줘"}) {
    std::vector<double> times;
    std::size_t lines = 0;
    std::size_t facts = 0;
    for (int i = 0; i < runs; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto context = murmel::retrieve_context(reader, room_ids, question);
      times.push_back(elapsed_ms(start));
      if (!context) {
        std::fprintf(stderr, "retrieval failed: %s\n", context.error().c_str());
        return 1;
      }
      lines = context->sources.size();
      facts = context->facts.size();
    }
    report((std::string("retrieve_context \"") + question + "\"").c_str(), times,
           std::to_string(lines) + " excerpt lines, " + std::to_string(facts) + " facts");
  }

  const auto settings_file = murmel::ai_folder(data) / "settings.json";
  const auto before = murmel::platform::read_file(settings_file);
  murmel::Json settings{{"active", "openai"}, {"rooms", slugs}};
  if (auto saved = murmel::save_ai_settings(data, settings); !saved) {
    std::fprintf(stderr, "cannot write the settings: %s\n", saved.error().c_str());
    return 1;
  }
  auto once = [&](const char* what, const std::function<std::string()>& work) {
    const auto start = std::chrono::steady_clock::now();
    const std::string note = work();
    std::printf("%s: %.1f ms; %s\n", what, elapsed_ms(start), note.c_str());
  };
  auto counts_kept = connection_kept_counts(data);
  if (!counts_kept) {
    once("estimate_extraction without kept counts",
         [&] { return murmel::dump_compact(murmel::estimate_extraction(data).body); });
  }
  once("keep_extraction_counts", [&] {
    auto kept = murmel::keep_extraction_counts(data);
    return kept ? std::string("ok") : kept.error();
  });
  once("keep_extraction_counts, nothing new", [&] {
    auto kept = murmel::keep_extraction_counts(data);
    return kept ? std::string("ok") : kept.error();
  });
  std::vector<double> times;
  murmel::Json estimate;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    estimate = murmel::estimate_extraction(data).body;
    times.push_back(elapsed_ms(start));
  }
  if (before) {
    (void)murmel::platform::write_file_atomic(settings_file, *before);
  } else {
    std::filesystem::remove(settings_file);
  }
  report("estimate_extraction", times, murmel::dump_compact(estimate));
  return 0;
}
