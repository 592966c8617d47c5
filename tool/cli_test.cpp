/*
 * Runs argument parsing and run_cli inside the test process, capturing output in string streams.
 * It covers how arguments are sorted into options, switches and positionals, and which exit status
 * each case gets. It also checks help and version text, including a help layout that counts
 * terminal columns and names this system's folders.
 */
#include "tool/cli.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/names.h"

namespace murmel {
namespace {

// "--limit=20" and then "--limit 7" leave 7, because the last one wins. "--since" takes the next
// word even though it is "--json", so only the first --json sets json. "--=v" gives the option
// "--" with value "v". "-h" and "--peek" are switches, while "-x" and "-" stay positionals.
TEST(CliArgs, Classification) {
  auto parsed =
      parse_cli_args({"murmel", "--json", "messages", "가족", "--limit=20", "--limit", "7",
                      "--peek", "-x", "-", "-h", "--since", "--json", "--=v", "tail"});
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->json);
  EXPECT_EQ(parsed->options, (std::map<std::string, std::string>{
                                 {"--limit", "7"}, {"--since", "--json"}, {"--", "v"}}));
  EXPECT_EQ(parsed->switches, (std::set<std::string>{"--peek", "-h"}));
  EXPECT_EQ(parsed->positionals, (std::vector<std::string>{"messages", "가족", "-x", "-", "tail"}));

  // A value option as the last word fails the parse.
  auto missing = parse_cli_args({"murmel", "rooms", "--limit"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "--limit 뒤에 값이 필요합니다.");
}

struct CliRun {
  int status;
  std::string out, err;
};

// parse_cli_args skips args[0], so a program name is put in front. The overload without an input
// stream is used.
CliRun cli(std::vector<std::string> args) {
  args.insert(args.begin(), "murmel");
  std::ostringstream out, err;
  int status = run_cli(args, out, err);
  return {status, out.str(), err.str()};
}

// With no command, help is printed with exit 1. "-h", "help" and "--help" after a command exit 0.
// "--version" alone counts as no command, but after a command, or as the `version` command, it
// prints the version.
TEST(Cli, HelpVersionAndUnknownCommands) {
  CliRun bare = cli({});
  EXPECT_EQ(bare.status, 1);
  EXPECT_TRUE(bare.out.starts_with("murmel — 내 PC에 쌓인 카카오톡 대화를"));
  EXPECT_TRUE(bare.out.ends_with("환경변수 MURMEL_DATA_DIR)\n"));
  EXPECT_EQ(cli({"-h"}).status, 0);
  EXPECT_EQ(cli({"help"}).out, bare.out);
  EXPECT_EQ(cli({"rooms", "--help"}).status, 0);
  CliRun version_alone = cli({"--version"});
  EXPECT_EQ(version_alone.status, 1);
  EXPECT_EQ(version_alone.out, bare.out);
  EXPECT_EQ(cli({"version"}).out, "murmel 0.6.0\n");
  EXPECT_EQ(cli({"rooms", "--version"}).out, "murmel 0.6.0\n");

  // An unknown command exits 2. In text form the message goes to standard error; with --json it
  // becomes an ok=false document on standard output.
  CliRun unknown = cli({"frobnicate"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err, "오류: 알 수 없는 명령: frobnicate (murmel help)\n");
  EXPECT_EQ(unknown.out, "");
  CliRun unknown_json = cli({"--json", "frobnicate"});
  EXPECT_EQ(unknown_json.out,
            "{\n  \"ok\": false,\n  \"error\": \"알 수 없는 명령: frobnicate (murmel help)\"\n}\n");
  CliRun missing_value = cli({"--limit"});
  EXPECT_EQ(missing_value.status, 2);
  EXPECT_EQ(missing_value.err, "오류: --limit 뒤에 값이 필요합니다.\n");
}

// A command that help lists but this build lacks answers exactly as an unknown command does, in
// both forms.
TEST(Cli, ListedCommandsWithoutTheirFeatureAnswerAsUnknown) {
  const std::string help = cli({"help"}).out;
  for (const std::string command : {"probe-popups"}) {
    SCOPED_TRACE(command);
    EXPECT_NE(help.find("\n  " + command + " ["), std::string::npos) << help;
    CliRun text = cli({command});
    EXPECT_EQ(text.status, 2);
    EXPECT_EQ(text.err, "오류: 알 수 없는 명령: " + command + " (murmel help)\n");
    EXPECT_EQ(text.out, "");
    CliRun json = cli({"--json", command});
    EXPECT_EQ(json.status, 2);
    EXPECT_EQ(json.out, "{\n  \"ok\": false,\n  \"error\": \"알 수 없는 명령: " + command +
                            " (murmel help)\"\n}\n");
  }
}

// Summaries start at column 39: two spaces of indent, then the usage padded out. A wide Hangul
// character such as 방 counts as two columns.
TEST(Cli, HelpListsEachCommandWithItsSummaryInOneColumn) {
  const std::string help = cli({"help"}).out;
  EXPECT_NE(help.find("\n  rooms                                대화방 목록\n"), std::string::npos);
  // Hangul takes two terminal columns, so the padding is counted in columns, not characters.
  EXPECT_NE(help.find("\n  schedule [--room 방] [--limit N]     일정·마감·할 일 후보\n"),
            std::string::npos);
  // A usage too wide for the column puts its summary on the next line, in the same column.
  EXPECT_NE(help.find("\n  search <검색어> [--room 방] [--limit N]\n" + std::string(39, ' ') +
                      "전체 검색\n"),
            std::string::npos);
}

// The folders in help come from platform::program_names(), so the expected lines are built from
// the same source.
TEST(Cli, HelpNamesThisSystemsFolders) {
  const std::string help = cli({"help"}).out;
  const auto& names = platform::program_names();
  EXPECT_NE(help.find("\n  install [--no-path]                  이 exe를 " +
                      std::string(names.tool_folder) + "에 복사하고 사용자 PATH에 추가\n"),
            std::string::npos)
      << help;
  EXPECT_TRUE(help.ends_with("--data-dir 데이터 폴더(기본 " + std::string(names.data_folder) +
                             ", 환경변수 MURMEL_DATA_DIR)\n"))
      << help;
  // No placeholder is left, and nothing of another system's folders shows.
  for (const char* stray : {"{", "%LOCALAPPDATA%", "\\"}) {
    EXPECT_EQ(help.find(stray), std::string::npos) << stray;
  }
}

}  // namespace
}  // namespace murmel
