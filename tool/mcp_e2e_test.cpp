// End-to-end tests of `murmel mcp`: the real binary over pipes, and driven by the official MCP
// client library (tests/mcp/client.mjs, installed by scripts/setup.sh) as an agent host would.
#include <gtest/gtest.h>

#include <sstream>

#include "archive/inbox.h"
#include "common/json.h"
#include "graph/rules.h"
#include "tests/testing.h"

namespace murmel {
namespace {

using testing::run_process;
using testing::TempDir;

class McpE2E : public ::testing::Test {
 protected:
  // The three example exports, ingested, with the rule-based graph built over them.
  static void SetUpTestSuite() {
    data_ = new TempDir();
    testing::copy_examples_to_inbox(data_->path());
    Json pass = run_inbox_pass(data_->path(), {.settle = {}});
    ASSERT_EQ(pass["processed"], 3) << pass;
    auto graph = run_graph_rules(data_->path(), false);
    ASSERT_TRUE(graph) << graph.error();
    ASSERT_EQ((*graph)["changed"], true) << *graph;
  }
  static void TearDownTestSuite() {
    delete data_;
    data_ = nullptr;
  }
  static std::string murmel() { return (testing::binary_dir() / "murmel").string(); }
  static std::string greeting() {
    return "murmel MCP 0.6.0 · data " + data_->path().string() + "\n";
  }

  static TempDir* data_;
};

TempDir* McpE2E::data_ = nullptr;

// Standard output carries responses only, one compact line each; the greeting goes to standard
// error; a line that is not UTF-8 ends the session with status 0.
TEST_F(McpE2E, RealBinaryOverPipes) {
  const std::string input =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":"
      "\"2024-11-05\"}}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/"
      "call\",\"params\":{\"name\":\"list_rooms\"}}\r\n"
      "[{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"}]\n"
      "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"ping\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"ping\",\"x\":\"\xC3\x28\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":6,\"method\":\"ping\"}\n";
  auto r = run_process({murmel(), "--data-dir", data_->path().string(), "mcp"}, {}, input);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, greeting());
  std::istringstream lines(r.out);
  std::vector<Json> answers;
  for (std::string line; std::getline(lines, line);) {
    auto parsed = parse_json(line);
    ASSERT_TRUE(parsed) << line;
    EXPECT_EQ(dump_compact(*parsed), line);
    answers.push_back(*parsed);
  }
  ASSERT_EQ(answers.size(), 3u) << r.out;
  EXPECT_EQ(answers[0]["id"], 1);
  EXPECT_EQ(answers[0]["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(answers[1]["id"], 2);
  EXPECT_EQ(answers[1]["result"]["structuredContent"]["count"], 3);
  EXPECT_EQ(answers[1]["result"]["isError"], false);
  EXPECT_EQ(dump_compact(answers[2]), R"({"jsonrpc":"2.0","id":4,"result":{}})");
}

TEST_F(McpE2E, OfficialClientLibrary) {
  auto script = testing::examples_dir().parent_path() / "tests/mcp/client.mjs";
  auto r = run_process({"/usr/bin/env", "node", script.string(), murmel(), data_->path().string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto summary = parse_json(r.out);
  ASSERT_TRUE(summary) << r.out;
  EXPECT_EQ((*summary)["ok"], true);
  EXPECT_EQ((*summary)["protocol_version"], "2025-06-18");
  EXPECT_EQ(dump_compact((*summary)["server"]),
            R"({"name":"murmel","title":"Murmel","version":"0.6.0"})");
  EXPECT_EQ((*summary)["tools"].size(), 9u);
  EXPECT_EQ((*summary)["resources"], Json::array({"murmel://rooms", "murmel://status"}));
  EXPECT_EQ((*summary)["greeting"], greeting());
  EXPECT_EQ(dump_compact((*summary)["exit"]), R"({"code":0,"signal":null})");
  // Every tool was called, several times with loosely typed arguments.
  EXPECT_GE((*summary)["calls"].get<int>(), 40);
  EXPECT_GT((*summary)["checks"].get<int>(), (*summary)["calls"].get<int>());
}

}  // namespace
}  // namespace murmel
