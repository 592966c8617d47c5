#pragma once
// The `murmel` command-line tool: read access to the archive without the desktop app.
//
// Each command yields a JSON document (the read API's documents); `--json` prints it, otherwise a
// Korean text form. Exit status: 0 success; 1 when the document says ok=false or no command was
// given; 2 when the command failed before it had a document (bad arguments, unknown command).
// Every command flushes its output and checks that it was written: output that was lost makes a
// success exit 1, with the reason on standard error. `new` saves its consumer's cursor only after
// that check, so items that never reached standard output are handed out again next time.
//
// Before a command runs, an existing data folder is made private (platform::make_tree_private);
// a change is noted in its agent.log.

#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/result.h"

namespace murmel {

inline constexpr const char* kToolVersion = "0.6.0";

struct CliArgs {
  bool json = false;
  std::map<std::string, std::string> options;  // "--limit" -> "5"; the last one given wins
  std::set<std::string> switches;              // "--peek", "-h", ...
  std::vector<std::string> positionals;        // the command, then its arguments
};

// Classifies `args` (args[0], the program path, is skipped). Fails with
// "{name} 뒤에 값이 필요합니다." when a value option ends the line.
Result<CliArgs> parse_cli_args(const std::vector<std::string>& args);

// Runs the tool; writes to `out` and `err`; returns the exit status. `in` feeds the `mcp` command;
// the overload without it gives that command the process's standard input.
int run_cli(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
            std::ostream& err);
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace murmel
