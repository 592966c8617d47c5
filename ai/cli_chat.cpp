#include "ai/cli_chat.h"

#include "ai/providers.h"
#include "ai/settings.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/file.h"
#include "platform/process.h"

namespace murmel {
namespace {

constexpr std::size_t kMaxErrorChars = 300;

// Whether `model` may follow the tool's model option: given, and not readable as an option.
bool passes_model(std::string_view model) {
  return !model.empty() && !model.starts_with('-');
}

const Json* text_member(const Json* value, std::string_view key) {
  return value == nullptr ? nullptr : json_text_member(*value, key);
}

std::uint64_t count_of(const Json* usage, std::string_view key) {
  const Json* value = usage == nullptr ? nullptr : json_member(*usage, key);
  if (value == nullptr || !value->is_number_integer()) return 0;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  const auto signed_value = value->get<std::int64_t>();
  return signed_value < 0 ? 0 : static_cast<std::uint64_t>(signed_value);
}

std::string error_text(const Json* text, std::string_view fallback) {
  if (text == nullptr) return std::string(fallback);
  return std::string(take_chars(text->get_ref<const std::string&>(), kMaxErrorChars));
}

void append(CliState& state, std::string_view fragment, const DeltaCallback& on_delta) {
  state.text += fragment;
  if (on_delta && !fragment.empty()) on_delta(fragment);
}

// The last line of standard error that is not blank, cut to 300 characters.
std::string last_error_line(const std::string& errors) {
  const std::string text = decode_utf8_lossy(errors);
  std::string_view rest(text);
  std::string_view last;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = trim_unicode(rest.substr(0, end));
    if (!line.empty()) last = line;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::string(take_chars(last, kMaxErrorChars));
}

// The name of a NAME=VALUE entry as the system compares names: Windows ignores their case.
std::string variable_name(std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('='));
#ifdef _WIN32
  return to_lower_ascii(name);
#else
  return std::string(name);
#endif
}

std::vector<std::string> child_environment(ProviderKind kind) {
  std::vector<std::string> environment = platform::current_environment();
  if (kind == ProviderKind::kClaudeCli) {
    // Without these the tool runs on the user's subscription login, not on an API key that
    // happens to be in the environment.
    const std::string key = variable_name("ANTHROPIC_API_KEY");
    const std::string token = variable_name("ANTHROPIC_AUTH_TOKEN");
    std::erase_if(environment, [&](const std::string& entry) {
      const std::string name = variable_name(entry);
      return name == key || name == token;
    });
  }
  return environment;
}

}  // namespace

std::vector<std::string> cli_arguments(const ProviderConfig& provider, const ChatRequest& request,
                                       const std::filesystem::path& workdir) {
  std::vector<std::string> args;
  if (provider.kind == ProviderKind::kClaudeCli) {
    args = {"-p",
            "--output-format",
            "stream-json",
            "--verbose",
            "--include-partial-messages",
            "--no-session-persistence",
            "--strict-mcp-config",
            "--tools",
            "",
            "--setting-sources",
            ""};
    if (passes_model(provider.model)) {
      args.push_back("--model");
      args.push_back(provider.model);
    }
    args.push_back("--system-prompt");
    args.push_back(request.system);
  } else {
    args = {
        "exec",      "--json", "--skip-git-repo-check", "--ephemeral", "--ignore-user-config", "-s",
        "read-only", "-C",     path_text(workdir)};
    if (passes_model(provider.model)) {
      args.push_back("-m");
      args.push_back(provider.model);
    }
    args.push_back("-");
  }
  return args;
}

std::string cli_prompt(ProviderKind kind, const ChatRequest& request) {
  std::string prompt;
  if (kind == ProviderKind::kCodexCli) {
    prompt += "<instructions>\n";
    prompt += request.system;
    prompt += "\n</instructions>\n\n도구나 명령을 실행하지 말고 텍스트로만 답하세요.\n\n";
  }
  const bool marked = request.messages.size() >= 2;
  for (const auto& message : request.messages) {
    if (marked) prompt += message.role == "user" ? "\n[사용자]\n" : "\n[이전 답변]\n";
    prompt += message.content;
    prompt += '\n';
  }
  return prompt;
}

void apply_cli_line(ProviderKind kind, CliState& state, std::string_view line,
                    const DeltaCallback& on_delta) {
  const auto parsed = parse_json(line);
  if (!parsed) return;
  const Json& value = *parsed;
  const Json* type = text_member(&value, "type");
  const std::string_view type_text =
      type == nullptr ? "" : std::string_view(type->get_ref<const std::string&>());
  if (kind == ProviderKind::kCodexCli) {
    if (type_text == "item.completed") {
      const Json* item = json_member(value, "item");
      const Json* item_type = text_member(item, "type");
      const Json* text = text_member(item, "text");
      if (item_type != nullptr && *item_type == "agent_message" && text != nullptr) {
        if (!state.text.empty()) append(state, "\n", on_delta);
        append(state, text->get_ref<const std::string&>(), on_delta);
      }
    } else if (type_text == "turn.completed") {
      const Json* usage = json_member(value, "usage");
      state.input_tokens = count_of(usage, "input_tokens");
      state.output_tokens = count_of(usage, "output_tokens");
    } else if (type_text == "error") {
      state.error = error_text(text_member(&value, "message"), "Codex 오류");
    } else if (type_text == "turn.failed") {
      state.error =
          error_text(text_member(json_member(value, "error"), "message"), "Codex 요청 실패");
    }
    return;
  }
  if (type_text == "stream_event") {
    const Json* event = json_member(value, "event");
    const Json* event_type = text_member(event, "type");
    const Json* delta = event == nullptr ? nullptr : json_member(*event, "delta");
    const Json* delta_type = text_member(delta, "type");
    const Json* text = text_member(delta, "text");
    if (event_type != nullptr && *event_type == "content_block_delta" && delta_type != nullptr &&
        *delta_type == "text_delta" && text != nullptr) {
      append(state, text->get_ref<const std::string&>(), on_delta);
      state.delta_seen = true;
    }
  } else if (type_text == "result") {
    const Json* usage = json_member(value, "usage");
    state.input_tokens = count_of(usage, "input_tokens") +
                         count_of(usage, "cache_read_input_tokens") +
                         count_of(usage, "cache_creation_input_tokens");
    state.output_tokens = count_of(usage, "output_tokens");
    const Json* is_error = json_member(value, "is_error");
    const Json* result = text_member(&value, "result");
    if (is_error != nullptr && *is_error == true) {
      const Json* subtype = text_member(&value, "subtype");
      state.error = error_text(result != nullptr ? result : subtype, "Claude Code 오류");
    } else if (!state.delta_seen && result != nullptr) {
      append(state, result->get_ref<const std::string&>(), on_delta);
    }
  }
}

Result<ChatResult> run_cli_chat(const std::filesystem::path& data_folder,
                                const ProviderConfig& provider, const ChatRequest& request,
                                const DeltaCallback& on_delta, const std::atomic<bool>& cancel) {
  const bool claude = provider.kind == ProviderKind::kClaudeCli;
  const std::string label(provider_label(provider.kind));
  const auto program = find_cli(provider.kind);
  if (!program) {
    return error(claude ? "Claude Code를 찾지 못했습니다. Claude Code를 설치하고 `claude` "
                          "로그인(Claude 구독)을 먼저 하세요."
                        : "Codex CLI를 찾지 못했습니다. Codex를 설치하고 ChatGPT 계정으로 "
                          "로그인을 먼저 하세요.");
  }
  if (!is_valid_cli_model(provider.model) || provider.model.starts_with('-')) {
    return error("모델 이름 형식이 올바르지 않습니다.");
  }
  const auto workdir = ai_folder(data_folder) / "cli-workdir";
  MURMEL_RETURN_IF_ERROR(platform::create_private_folders(workdir));

  platform::ChildProcess::Options options;
  options.program = *program;
  options.args = cli_arguments(provider, request, workdir);
  options.environment = child_environment(provider.kind);
  options.working_folder = workdir;
  auto started = platform::ChildProcess::start(options);
  if (!started) return error(label + " 실행 실패: " + started.error());
  auto& child = **started;
  child.feed_input(cli_prompt(provider.kind, request));

  const TimePoint start = now();
  CliState state;
  std::string pending;
  auto apply_lines = [&] {
    std::size_t begin = 0;
    for (std::size_t end; (end = pending.find('\n', begin)) != std::string::npos; begin = end + 1) {
      apply_cli_line(provider.kind, state, std::string_view(pending).substr(begin, end - begin),
                     on_delta);
    }
    pending.erase(0, begin);
  };
  for (;;) {
    if (cancel.load()) {
      child.kill();
      return error("취소했습니다.");
    }
    if (now() - start > kCliTimeLimit) {
      child.kill();
      return error("응답 시간이 너무 깁니다(10분). 다시 시도하세요.");
    }
    const auto outcome = child.read_output(pending, static_cast<int>(kCliReadWait.count()));
    if (outcome == platform::ChildProcess::ReadOutcome::kEnd) break;
    if (outcome == platform::ChildProcess::ReadOutcome::kData) apply_lines();
  }
  // A last line without its line feed still counts.
  if (!pending.empty()) {
    pending += '\n';
    apply_lines();
  }
  const int exit_code = child.wait();
  if (state.error) return error(label + ": " + *state.error);
  if (!trim_unicode(state.text).empty()) {
    return ChatResult{std::move(state.text), state.input_tokens, state.output_tokens};
  }
  const std::string hint = claude ? "터미널에서 `claude`를 열어 로그인했는지 확인하세요."
                                  : "터미널에서 `codex login`으로 로그인했는지 확인하세요.";
  return error(label + ": 응답이 없습니다(종료 코드 " + std::to_string(exit_code) + "). " + hint +
               " " + last_error_line(child.error_output()));
}

}  // namespace murmel
