#pragma once
// The MCP server of the `murmel` tool (`murmel mcp`): JSON-RPC 2.0 over standard input and output,
// one message per line each way, for agent hosts that start the tool as a child process.
//
// Nine read-only tools and two resources over the same archive and graph operations as the read
// API. The server keeps no state between requests: every call opens the data folder afresh, so it
// needs no `initialize` before other methods and never sees a stale archive.
//
// Protocol errors are JSON-RPC errors (-32700 parse, -32600 invalid request, -32601 unknown
// method, -32602 unknown tool, -32002 unknown resource); a tool that fails answers a normal result
// whose document says "ok": false and whose `isError` is true.

#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace murmel {

// The protocol versions the server speaks, newest first; the first is offered when the client
// asks for one it does not know.
inline constexpr const char* kMcpProtocolVersions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};

// The `tools/list` result: {"tools": [...]}, the nine tools in their fixed order.
const Json& mcp_tool_list();

// Runs one tool as `tools/call` would, with `arguments` read by the tools' shared rules (anything
// but an object counts as no arguments). nullopt when no tool has that name.
std::optional<Json> run_mcp_tool(const std::filesystem::path& data_folder, std::string_view name,
                                 const Json& arguments);

// Answers one input line (without its line feed; a trailing carriage return is dropped). Returns
// the compact response to write, or nullopt when the line gets no answer: a blank line, a
// notification (an object without an `id` key), or anything else without an `id` that is not a
// request (a batch array, a bare value). Never throws.
std::optional<std::string> handle_mcp_line(const std::filesystem::path& data_folder,
                                           std::string_view line);

// The longest input line the server reads, line feed not counted.
inline constexpr std::size_t kMaxMcpLineBytes = 8u << 20;

// The serving loop: reads lines from `in` until it ends, fails, or yields a line that is not valid
// UTF-8; writes each response and a line feed to `out` and flushes it at once. Nothing else is
// written to `out`. Stops early when `out` fails. Returns the exit status, 0.
// A line longer than kMaxMcpLineBytes is answered with a parse error (-32700, id null) and skipped
// to its end without being held; the next line is read as usual.
// get_new_messages saves its consumer's cursor only once its response was written, so a response
// that never left leaves the items to be given again.
int run_mcp_server(const std::filesystem::path& data_folder, std::istream& in, std::ostream& out);

}  // namespace murmel
