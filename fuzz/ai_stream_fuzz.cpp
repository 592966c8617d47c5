// Arbitrary bytes as a provider's answer stream: split into events at fuzzer-chosen slice
// boundaries and applied for every kind, and read as command-line tool output lines. Traps when
// the events depend on where the bytes were cut, or when a state breaks its own rules.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ai/cli_chat.h"
#include "ai/providers.h"
#include "ai/settings.h"
#include "ai/transport.h"
#include "common/text.h"

namespace {

using namespace murmel;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

std::vector<std::string> split_whole(std::string_view bytes) {
  std::string pending;
  auto events = split_event_lines(pending, bytes);
  if (!pending.empty()) {
    auto rest = split_event_lines(pending, "\n");
    events.insert(events.end(), rest.begin(), rest.end());
  }
  require(pending.empty());
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the slice length; the rest is the stream.
  const std::size_t slice = 1 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::vector<std::string> whole = split_whole(bytes);
  std::string pending;
  std::vector<std::string> sliced;
  for (std::size_t at = 0; at < bytes.size(); at += slice) {
    auto got = split_event_lines(pending, bytes.substr(at, slice));
    sliced.insert(sliced.end(), got.begin(), got.end());
  }
  if (!pending.empty()) {
    auto got = split_event_lines(pending, "\n");
    sliced.insert(sliced.end(), got.begin(), got.end());
  }
  require(sliced == whole);
  for (const auto& event : whole) {
    require(is_valid_utf8(event));
    require(event.find('\n') == std::string::npos);
  }

  for (const auto& info : provider_catalogue()) {
    StreamState state;
    state.kind = info.kind;
    std::string deltas;
    for (const auto& event : whole) {
      apply_stream_event(state, event, [&](std::string_view d) { deltas.append(d); });
      if (state.error) break;
    }
    // Every appended fragment went to the callback too.
    require(deltas == state.text);
    if (state.error) require(count_chars(*state.error) <= 300);
  }

  for (ProviderKind kind : {ProviderKind::kClaudeCli, ProviderKind::kCodexCli}) {
    CliState state;
    std::string deltas;
    std::size_t start = 0;
    for (std::size_t end; (end = bytes.find('\n', start)) != std::string_view::npos;
         start = end + 1) {
      apply_cli_line(kind, state, bytes.substr(start, end - start),
                     [&](std::string_view d) { deltas.append(d); });
    }
    require(deltas == state.text);
    if (state.error) require(count_chars(*state.error) <= 300);
  }
  return 0;
}
