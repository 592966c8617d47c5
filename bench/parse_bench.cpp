// Export parsing and the per-message identity work that ingest does on top of it.
//
//   MURMEL_BENCH_EXPORT=<file>  a PC-layout export to parse; without it a ~50 MB export is written
//                               once to /tmp/murmel-bench/parse-pc-840k.txt with gen_export.
//   MURMEL_BENCH_DIR=<folder>   where generated files go (default /tmp/murmel-bench).
//
// Throughput is reported per CPU second (bytes_per_second in MiB/s, MB in decimal MB/s),
// which is what "on one core" means: parse_export is single-threaded.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "archive/export_parser.h"
#include "archive/ingest.h"
#include "platform/file.h"

namespace {

namespace fs = std::filesystem;

// About 60 bytes per message in the PC layout: 840,000 messages make just over 50 MB.
constexpr unsigned long kMessagesFor50MB = 840000;

fs::path bench_dir() {
  const char* dir = std::getenv("MURMEL_BENCH_DIR");
  return dir && *dir ? fs::path(dir) : fs::path("/tmp/murmel-bench");
}

// Writes the export with gen_export unless it is already there. The file appears under its name
// only when complete, so an interrupted run never leaves a short export behind to be reused.
std::optional<fs::path> generated_export(const char* layout, unsigned long messages,
                                         const std::string& file_name) {
  const fs::path path = bench_dir() / file_name;
  std::error_code ec;
  if (fs::exists(path, ec)) return path;
  fs::create_directories(path.parent_path(), ec);
  const fs::path partial = path.string() + ".partial";
  const std::string command = std::string("'") + MURMEL_GEN_EXPORT + "' --layout " + layout +
                              " --messages " + std::to_string(messages) + " '" + partial.string() +
                              "'";
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "parse_bench: could not run %s\n", command.c_str());
    return std::nullopt;
  }
  fs::rename(partial, path, ec);
  if (ec) return std::nullopt;
  return path;
}

std::optional<fs::path> pc_export_path() {
  if (const char* path = std::getenv("MURMEL_BENCH_EXPORT"); path && *path) return fs::path(path);
  return generated_export("pc", kMessagesFor50MB, "parse-pc-840k.txt");
}

// The export's bytes, read once per process and shared by every benchmark that needs them.
struct Corpus {
  std::string bytes;
  std::string error;
};

const Corpus& load(const std::optional<fs::path>& path) {
  static std::map<fs::path, Corpus> cache;  // nodes never move: references stay valid
  static const Corpus missing{{}, "no export file"};
  if (!path) return missing;
  auto [it, inserted] = cache.try_emplace(*path);
  if (inserted) {
    if (auto bytes = murmel::platform::read_file(*path)) {
      it->second.bytes = std::move(*bytes);
    } else {
      it->second.error = bytes.error();
    }
  }
  return it->second;
}

// parse_export takes its input by value, so each round gets a fresh copy; the copy and the
// freeing of the result stay outside the measured time.
void parse_file(benchmark::State& state, const std::optional<fs::path>& path) {
  const Corpus& corpus = load(path);
  if (!corpus.error.empty()) {
    state.SkipWithError(corpus.error.c_str());
    return;
  }
  std::size_t messages = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string input = corpus.bytes;
    state.ResumeTiming();
    murmel::ParsedExport parsed = murmel::parse_export(std::move(input), std::nullopt);
    benchmark::DoNotOptimize(parsed.messages.data());
    state.PauseTiming();
    messages = parsed.messages.size();
    parsed = murmel::ParsedExport();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus.bytes.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages));
  // bytes_per_second is printed in binary units (MiB/s); the floor is in decimal MB/s.
  state.counters["MB"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(corpus.bytes.size()) / 1e6,
      benchmark::Counter::kIsRate);
  state.counters["file_MB"] = static_cast<double>(corpus.bytes.size()) / 1e6;
  state.counters["messages"] = static_cast<double>(messages);
}

void BM_ParseExportPc(benchmark::State& state) {
  parse_file(state, pc_export_path());
}
BENCHMARK(BM_ParseExportPc)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The mobile layouts go through the regex engine on every message line; measured for comparison.
void BM_ParseExportDated(benchmark::State& state) {
  parse_file(state, generated_export("dated", kMessagesFor50MB / 2, "parse-dated-420k.txt"));
}
BENCHMARK(BM_ParseExportDated)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// message_fingerprint over the messages of the PC export, in file order.
void BM_MessageFingerprint(benchmark::State& state) {
  const Corpus& corpus = load(pc_export_path());
  if (!corpus.error.empty()) {
    state.SkipWithError(corpus.error.c_str());
    return;
  }
  static const murmel::ParsedExport parsed = murmel::parse_export(corpus.bytes, std::nullopt);
  const auto& messages = parsed.messages;
  if (messages.empty()) {
    state.SkipWithError("the export holds no messages");
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) {
    std::string fingerprint = murmel::message_fingerprint(messages[i]);
    benchmark::DoNotOptimize(fingerprint.data());
    if (++i == messages.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_MessageFingerprint);

// room_slug for a typical Korean title, a long mixed one and a plain ASCII one.
void BM_RoomSlug(benchmark::State& state) {
  // The formatter would split the long title again on every run.
  // clang-format off
  static const std::string titles[] = {
      "개발팀 단톡방",
      "2024 상반기 프로젝트 ⭐️ 디자인/개발/QA 협업방 (외부 파트너 포함) — 공지 필독!!",
      "Weekend hiking club",
  };
  // clang-format on

  const std::string& title = titles[state.range(0)];
  for (auto _ : state) {
    std::string slug = murmel::room_slug(title);
    benchmark::DoNotOptimize(slug.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetLabel(murmel::room_slug(title));
}
BENCHMARK(BM_RoomSlug)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
