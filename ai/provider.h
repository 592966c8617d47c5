#pragma once
// One model call, whatever service answers it: the provider catalogue's kinds, a resolved provider,
// and the request and result that the chat, the graph extraction and the connection test share.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace murmel {

// The eight providers, in the catalogue's fixed order (also the order of every list shown).
enum class ProviderKind : std::uint8_t {
  kClaudeCli,
  kCodexCli,
  kChatgpt,
  kOpenrouter,
  kAnthropic,
  kOpenai,
  kGemini,
  kOllama,
};

// A provider ready to call. `key` is a secret: it is never logged and never part of an error text.
struct ProviderConfig {
  ProviderKind kind = ProviderKind::kOllama;
  std::string model;
  std::string endpoint;  // empty: the catalogue's default
  std::string key;       // empty when none is stored
};

struct ChatMessage {
  std::string role;  // "user" or "assistant"
  std::string content;
};

struct ChatRequest {
  std::string system;
  std::vector<ChatMessage> messages;
  std::uint32_t max_tokens = 0;
  bool json = false;  // ask for one JSON object as the answer
};

struct ChatResult {
  std::string text;
  std::uint64_t input_tokens = 0;  // 0 when the service did not report them
  std::uint64_t output_tokens = 0;
};

// Receives each new fragment of answer text as it arrives; may do nothing.
using DeltaCallback = std::function<void(std::string_view fragment)>;

// Sends `request` to the provider and streams the answer. Runs on the caller's thread; `cancel` may
// be set by another thread at any time and ends the call with "취소했습니다.". Errors are the texts
// shown to the user, with the key masked.
Result<ChatResult> run_chat(const std::filesystem::path& data_folder,
                            const ProviderConfig& provider, const ChatRequest& request,
                            const DeltaCallback& on_delta, const std::atomic<bool>& cancel);

// run_chat bound to one provider and data folder: what the chat and the extraction call, so that
// their tests can answer in its place.
using ModelCall = std::function<Result<ChatResult>(
    const ChatRequest& request, const DeltaCallback& on_delta, const std::atomic<bool>& cancel)>;

}  // namespace murmel
