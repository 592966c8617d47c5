#include "ai/cli_chat.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>

#include <cerrno>
#endif

#include <cctype>
#include <thread>

#include "ai/settings.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/names.h"
#include "tests/testing.h"

namespace murmel {
namespace {

using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

const std::atomic<bool> kNeverCancel{false};

#ifdef _WIN32
// The stand-in for the real tool is a small program (ai/test_helper/fake_cli_test.cpp) built
// beside this one; it does what the POSIX script below does.
std::filesystem::path fake_tool() {
  return testing::binary_dir() / "ai_fake_cli.exe";
}

// Whether the process `pid` still runs. A process that has ended but is still named by a handle
// somewhere opens too; it is signalled then.
bool process_running(int pid) {
  const HANDLE process =
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
}

bool process_exists(int pid) {
  return process_running(pid);
}
#else
// A stand-in for the real tool: records its arguments, environment, folder and input, then
// prints what the test put in its folder.
constexpr std::string_view kFakeTool = R"(#!/bin/sh
d="$FAKE_CLI_DIR"
printf '%s\0' "$@" > "$d/args"
env > "$d/env"
pwd > "$d/cwd"
cat > "$d/stdin"
[ -f "$d/err" ] && cat "$d/err" >&2
[ -f "$d/out" ] && cat "$d/out"
if [ -f "$d/then" ]; then
  while [ ! -f "$d/go" ]; do sleep 0.01; done
  cat "$d/then"
fi
if [ -f "$d/hang" ]; then
  sleep 100 &
  echo $! > "$d/grandchild"
  echo $$ > "$d/pid"
  wait
fi
exit $(cat "$d/code" 2>/dev/null || echo 0)
)";

bool process_exists(int pid) {
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// Whether `pid` still runs: a zombie counts as ended. Used for processes that this process does
// not reap itself (the init process of the machine does, in its own time).
bool process_running(int pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  const std::string stat = testing::read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  return stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
}
#endif

std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    parts.push_back(text.substr(start, end - start));
  }
  return parts;
}

ChatRequest two_turns() {
  ChatRequest request;
  request.system = "시스템\n규칙";
  request.messages = {{"user", "첫 질문"}, {"assistant", "첫 답"}, {"user", "둘째 질문"}};
  request.max_tokens = 100;
  return request;
}

class CliChat : public ::testing::Test {
 protected:
  TempDir data_;
  TempDir bin_;
  TempDir record_;
  ScopedEnv env_{{
#ifdef _WIN32
      {"PATH", path_text(bin_.path())},
#else
      {"PATH", bin_.path().string() + ":/usr/bin:/bin"},
#endif
      {"FAKE_CLI_DIR", path_text(record_.path())},
      {"ANTHROPIC_API_KEY", "sk-ant-env"},
#ifdef _WIN32
      // Windows names a variable whatever the case it was typed in.
      {"Anthropic_Auth_Token", "token-env"},
#else
      {"ANTHROPIC_AUTH_TOKEN", "token-env"},
#endif
      {"KEEP_ME", "kept"}}};

  // The tool's file as this system names it ("claude" becomes claude.exe on Windows).
  std::filesystem::path tool(const std::string& name) const {
    return bin_ / platform::executable_file_name(name);
  }
  void install(const std::string& name) {
#ifdef _WIN32
    std::filesystem::copy_file(fake_tool(), tool(name),
                               std::filesystem::copy_options::overwrite_existing);
#else
    write_text(tool(name), std::string(kFakeTool));
    std::filesystem::permissions(tool(name), std::filesystem::perms::owner_all);
#endif
  }
  void script(const std::string& out, const std::string& err = "", int code = 0) {
    write_text(record_ / "out", out);
    write_text(record_ / "err", err);
    write_text(record_ / "code", std::to_string(code));
  }
  Result<ChatResult> run(const ProviderConfig& provider, std::string* deltas = nullptr,
                         const ChatRequest& request = two_turns()) {
    return run_chat(
        data_.path(), provider, request,
        [deltas](std::string_view d) {
          if (deltas != nullptr) deltas->append(d);
        },
        kNeverCancel);
  }
  // The names of the tool's environment; upper-cased on Windows, where case does not tell
  // variables apart.
  std::vector<std::string> env_names() const {
    std::vector<std::string> names;
    std::string text = read_text(record_ / "env");
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string name = text.substr(start, text.find('=', start) - start);
#ifdef _WIN32
      for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
#endif
      names.push_back(std::move(name));
    }
    return names;
  }
  std::filesystem::path workdir() const {
    return data_.path() / "ai" / "cli-workdir";
  }
};

TEST_F(CliChat, ClaudeArgumentsEnvironmentAndDeltasWithoutDoubling) {
  install("claude");
  script(
      R"({"type":"system","subtype":"init"})"
      "\n"
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"안녕"}}})"
      "\nnot json\n"
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"input_json_delta","text":"x"}}})"
      "\n"
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"하세요"}}})"
      "\n"
      R"({"type":"result","subtype":"success","is_error":false,"result":"안녕하세요",)"
      R"("usage":{"input_tokens":3,"cache_read_input_tokens":100,"cache_creation_input_tokens":20,"output_tokens":9}})");
  std::string deltas;
  auto result = run({ProviderKind::kClaudeCli, "sonnet[1m]", "", ""}, &deltas);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text, "안녕하세요");
  EXPECT_EQ(deltas, "안녕하세요");
  EXPECT_EQ(result->input_tokens, 123u);
  EXPECT_EQ(result->output_tokens, 9u);

  EXPECT_EQ(split_nul(read_text(record_ / "args")),
            (std::vector<std::string>{"-p", "--output-format", "stream-json", "--verbose",
                                      "--include-partial-messages", "--no-session-persistence",
                                      "--strict-mcp-config", "--tools", "", "--setting-sources", "",
                                      "--model", "sonnet[1m]", "--system-prompt", "시스템\n규칙"}));
  EXPECT_EQ(read_text(record_ / "stdin"),
            "\n[사용자]\n첫 질문\n\n[이전 답변]\n첫 답\n\n[사용자]\n둘째 질문\n");
  const auto names = env_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "ANTHROPIC_API_KEY"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "ANTHROPIC_AUTH_TOKEN"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "KEEP_ME"), 1);
  const std::string cwd = read_text(record_ / "cwd");
  ASSERT_TRUE(cwd.ends_with('\n')) << cwd;
  EXPECT_TRUE(std::filesystem::equivalent(path_from_text(cwd.substr(0, cwd.size() - 1)), workdir()))
      << cwd;
}

TEST_F(CliChat, ClaudeResultAloneAndErrors) {
  install("claude");
  script(R"({"type":"result","is_error":false,"result":"전체 답"})"
         "\n");
  ChatRequest one;
  one.system = "S";
  one.messages = {{"user", "하나"}};
  std::string deltas;
  auto result = run({ProviderKind::kClaudeCli, "", "", ""}, &deltas, one);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text, "전체 답");
  EXPECT_EQ(deltas, "전체 답");
  EXPECT_EQ(read_text(record_ / "stdin"), "하나\n");  // one message: no role marks
  const auto args = split_nul(read_text(record_ / "args"));
  EXPECT_EQ(std::count(args.begin(), args.end(), "--model"), 0);  // no model, no --model

  script(R"({"type":"result","is_error":true,"subtype":"error_max_turns"})"
         "\n");
  EXPECT_EQ(run({ProviderKind::kClaudeCli, "", "", ""}).error(),
            "Claude 구독 (Claude Code): error_max_turns");
  script(R"({"type":"result","is_error":true,"result":"Invalid API key · Please run /login"})");
  EXPECT_EQ(run({ProviderKind::kClaudeCli, "", "", ""}).error(),
            "Claude 구독 (Claude Code): Invalid API key · Please run /login");
}

TEST_F(CliChat, CodexArgumentsPromptAndMessages) {
  install("codex");
  script(
      R"({"type":"thread.started"})"
      "\n"
      R"({"type":"item.completed","item":{"type":"reasoning","text":"생각"}})"
      "\n"
      R"({"type":"item.completed","item":{"type":"agent_message","text":"첫째"}})"
      "\n"
      R"({"type":"item.completed","item":{"type":"agent_message","text":"둘째"}})"
      "\n"
      R"({"type":"turn.completed","usage":{"input_tokens":50,"cached_input_tokens":10,"output_tokens":6}})"
      "\n");
  std::string deltas;
  auto result = run({ProviderKind::kCodexCli, "gpt-5-codex", "", ""}, &deltas);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text, "첫째\n둘째");
  EXPECT_EQ(deltas, "첫째\n둘째");
  EXPECT_EQ(result->input_tokens, 50u);
  EXPECT_EQ(result->output_tokens, 6u);
  EXPECT_EQ(split_nul(read_text(record_ / "args")),
            (std::vector<std::string>{"exec", "--json", "--skip-git-repo-check", "--ephemeral",
                                      "--ignore-user-config", "-s", "read-only", "-C",
                                      path_text(workdir()), "-m", "gpt-5-codex", "-"}));
  EXPECT_EQ(read_text(record_ / "stdin"),
            "<instructions>\n시스템\n규칙\n</instructions>\n\n도구나 명령을 실행하지 말고 "
            "텍스트로만 답하세요.\n\n\n[사용자]\n첫 질문\n\n[이전 답변]\n첫 답\n\n[사용자]\n둘째 "
            "질문\n");
  // Only Claude's tool loses the Anthropic variables.
  const auto names = env_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "ANTHROPIC_API_KEY"), 1);
}

TEST_F(CliChat, CodexFailures) {
  install("codex");
  script("", "warming up\nerror: not logged in \n\n  \n", 1);
  auto result = run({ProviderKind::kCodexCli, "", "", ""});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "ChatGPT 구독 (Codex CLI): 응답이 없습니다(종료 코드 1). 터미널에서 `codex login`으로 "
            "로그인했는지 확인하세요. error: not logged in");

  script(R"({"type":"item.completed","item":{"type":"agent_message","text":"부분"}})"
         "\n"
         R"({"type":"error","message":"stream disconnected"})"
         "\n"
         R"({"type":"turn.failed","error":{"message":"usage limit reached"}})"
         "\n");
  EXPECT_EQ(run({ProviderKind::kCodexCli, "", "", ""}).error(),
            "ChatGPT 구독 (Codex CLI): usage limit reached");  // the later error wins
  script(R"({"type":"turn.failed"})");
  EXPECT_EQ(run({ProviderKind::kCodexCli, "", "", ""}).error(),
            "ChatGPT 구독 (Codex CLI): Codex 요청 실패");
}

TEST_F(CliChat, RefusedBeforeStarting) {
  EXPECT_EQ(run({ProviderKind::kCodexCli, "", "", ""}).error(),
            "Codex CLI를 찾지 못했습니다. Codex를 설치하고 ChatGPT 계정으로 로그인을 먼저 하세요.");
  EXPECT_EQ(run({ProviderKind::kClaudeCli, "", "", ""}).error(),
            "Claude Code를 찾지 못했습니다. Claude Code를 설치하고 `claude` 로그인(Claude 구독)을 "
            "먼저 하세요.");
  install("claude");
  EXPECT_EQ(run({ProviderKind::kClaudeCli, "sonnet --dangerously", "", ""}).error(),
            "모델 이름 형식이 올바르지 않습니다.");
  EXPECT_FALSE(std::filesystem::exists(record_ / "args"));

  // An executable file that cannot be run.
#ifdef _WIN32
  write_text(tool("claude"), "MZ, but no program follows\n");
#else
  write_text(tool("claude"), "#!/nonexistent/interpreter\n");
#endif
  auto result = run({ProviderKind::kClaudeCli, "", "", ""});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Claude 구독 (Claude Code) 실행 실패: "))
      << result.error();
}

TEST_F(CliChat, AModelThatReadsAsAnOptionIsNeverPassed) {
  install("claude");
  install("codex");
  script(R"({"type":"result","is_error":false,"result":"답"})");
  for (const char* model : {"-x", "--dangerously-skip-permissions", "-"}) {
    for (const ProviderKind kind : {ProviderKind::kClaudeCli, ProviderKind::kCodexCli}) {
      auto result = run({kind, model, "", ""});
      ASSERT_FALSE(result) << model;
      EXPECT_EQ(result.error(), "모델 이름 형식이 올바르지 않습니다.") << model;
      EXPECT_FALSE(std::filesystem::exists(record_ / "args")) << model;

      const auto args = cli_arguments({kind, model, "", ""}, two_turns(), workdir());
      EXPECT_EQ(std::count(args.begin(), args.end(), "--model"), 0) << model;
      EXPECT_EQ(std::count(args.begin(), args.end(), "-m"), 0) << model;
      EXPECT_EQ(args.size(), kind == ProviderKind::kClaudeCli ? 13u : 10u) << model;
    }
  }
}

// The time limit is counted on the program's clock, which the test moves while the tool is between
// two answers: exactly 600 seconds still waits, one more ends the tool.
TEST_F(CliChat, TimeLimitOfTenMinutes) {
  install("codex");
  struct ClockReset {
    ~ClockReset() { set_clock_for_testing(std::nullopt); }
  } reset;
  struct Case {
    std::chrono::seconds elapsed;
    bool ends;
  };
  for (const Case c :
       {Case{std::chrono::seconds(600), false}, Case{std::chrono::seconds(601), true}}) {
    script(R"({"type":"item.completed","item":{"type":"agent_message","text":"첫째"}})"
           "\n");
    write_text(record_ / "then",
               R"({"type":"item.completed","item":{"type":"agent_message","text":"둘째"}})"
               "\n");
    std::filesystem::remove(record_ / "go");
    const TimePoint start = now();
    set_clock_for_testing(start);
    std::string deltas;
    auto result = run_chat(
        data_.path(), {ProviderKind::kCodexCli, "", "", ""}, two_turns(),
        [&](std::string_view fragment) {
          deltas += fragment;
          if (fragment == "첫째") {
            set_clock_for_testing(start + c.elapsed);
            write_text(record_ / "go", "");
          }
        },
        kNeverCancel);
    set_clock_for_testing(std::nullopt);
    if (c.ends) {
      ASSERT_FALSE(result) << c.elapsed.count();
      EXPECT_EQ(result.error(), "응답 시간이 너무 깁니다(10분). 다시 시도하세요.");
    } else {
      ASSERT_TRUE(result) << c.elapsed.count() << ": " << result.error();
      EXPECT_EQ(result->text, "첫째\n둘째");
    }
  }
  // While the tool is silent, cancel and the clock are looked at five times a second.
  EXPECT_EQ(kCliReadWait, std::chrono::milliseconds(200));
}

TEST_F(CliChat, CancelEndsTheToolAndWhatItStarted) {
  install("claude");
  script("");
  write_text(record_ / "hang", "");
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    while (!std::filesystem::exists(record_ / "pid")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel = true;
  });
  auto result =
      run_chat(data_.path(), {ProviderKind::kClaudeCli, "", "", ""}, two_turns(), nullptr, cancel);
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "취소했습니다.");
  // Reaped (a zombie would still answer kill 0), and its own child was ended with it.
  const int pid = std::stoi(read_text(record_ / "pid"));
  const int grandchild = std::stoi(read_text(record_ / "grandchild"));
  EXPECT_FALSE(process_exists(pid));
  // SIGKILL is delivered at once, but the process may take a moment to end.
  for (int i = 0; i < 250 && process_running(grandchild); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(process_running(grandchild));
}

}  // namespace
}  // namespace murmel
