#pragma once
// One model call through an agent command-line tool (Claude Code or Codex) on the user's own
// subscription: the prompt goes to the tool's standard input, its JSON lines come back on
// standard output.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/provider.h"
#include "common/json.h"
#include "common/result.h"

namespace murmel {

// The longest a tool may take before it is ended, counted on the program's clock (common/time.h)
// from its start.
inline constexpr std::chrono::seconds kCliTimeLimit{600};
// The longest one read of the tool's output waits, so that cancel and the time limit are looked at
// this often while the tool is silent.
inline constexpr std::chrono::milliseconds kCliReadWait{200};

// Runs the tool for claude_cli or codex_cli in the empty folder `cli-workdir` of the `ai` folder.
// Cancel and the time limit end the tool and everything it started; no process is left behind.
// A model that the settings would not take, or one beginning with '-' (the tool would read it as
// an option), is refused: "모델 이름 형식이 올바르지 않습니다.".
Result<ChatResult> run_cli_chat(const std::filesystem::path& data_folder,
                                const ProviderConfig& provider, const ChatRequest& request,
                                const DeltaCallback& on_delta, const std::atomic<bool>& cancel);

// The tool's arguments (after the program's name) for `workdir`. A model beginning with '-' is
// never among them.
std::vector<std::string> cli_arguments(const ProviderConfig& provider, const ChatRequest& request,
                                       const std::filesystem::path& workdir);

// The text written to the tool's standard input.
std::string cli_prompt(ProviderKind kind, const ChatRequest& request);

// What the tool's output lines have gathered so far.
struct CliState {
  std::string text;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<std::string> error;  // a later error replaces an earlier one
  bool delta_seen = false;           // Claude: the answer came as deltas
};

// Applies one output line of the tool; lines that are not JSON are ignored.
void apply_cli_line(ProviderKind kind, CliState& state, std::string_view line,
                    const DeltaCallback& on_delta);

}  // namespace murmel
