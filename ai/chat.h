#pragma once
// Questions about the chosen rooms, answered from an excerpt of them: keywords pick messages by
// plain text matches and through the context graph, the best ones go to the model with their
// neighbours, a list of graph facts and the recent conversation, and the answer cites messages as
// [m:<id>]. Only this bounded excerpt ever leaves the PC.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ai/jobs.h"
#include "ai/provider.h"
#include "archive/database.h"
#include "archive/sqlite.h"
#include "common/json.h"
#include "common/result.h"
#include "common/time.h"

namespace murmel {

// The bounds that keep a question's cost independent of the archive's size.
inline constexpr std::size_t kMaxKeywords = 8;
inline constexpr std::size_t kMaxQuestionChars = 2000;
inline constexpr std::size_t kMaxExcerptChars = 14000;
inline constexpr std::size_t kMaxExcerptMessages = 90;
inline constexpr std::size_t kMaxExcerptBodyChars = 500;
inline constexpr std::size_t kMaxSourceBodyChars = 160;
inline constexpr std::size_t kMaxFacts = 40;
inline constexpr int kPerKeywordMatches = 40;
inline constexpr std::size_t kMaxHistoryTurns = 6;
inline constexpr std::size_t kMaxHistoryChars = 4000;
inline constexpr std::uint32_t kChatMaxTokens = 1500;

inline constexpr std::string_view kQuestionLengthError = "질문을 1~2,000자로 입력하세요.";

struct ChatContext {
  // "### 방: <title>" groups of "[m:<id>] <time> <sender>: <body>" lines, titles in byte order;
  // empty when nothing was selected.
  std::string excerpt;
  // One per excerpt line, in excerpt order: {id, slug, room, sender, sent_at, body (160 chars)}.
  std::vector<Json> sources;
  // "<name>(<type>) —<relation>→ <name>(<type>)", at most kMaxFacts, each once.
  std::vector<std::string> facts;
};

// Up to kMaxKeywords search words of a Korean question: letter-or-digit runs without their particle
// and endings, at least 2 characters, no stop words, each once.
std::vector<std::string> extract_keywords(std::string_view question);

// The ids of the newest kPerKeywordMatches messages of `room_ids` whose body or sender contains
// `keyword` as LIKE reads it, highest id first: exactly what
//   SELECT id FROM messages WHERE room_id IN (room_ids) AND (body LIKE '%'||keyword||'%' OR
//   sender LIKE '%'||keyword||'%') ORDER BY id DESC LIMIT kPerKeywordMatches
// gives. Asks the search index first and scans only when it cannot tell. Runs inside a read of
// `reader`. Errors: the database's message.
Result<std::vector<std::int64_t>> keyword_matches(ArchiveReader& reader,
                                                  const std::vector<std::int64_t>& room_ids,
                                                  const std::string& keyword);

// The excerpt, its sources and the graph facts for `question` over the messages of `room_ids`,
// all read in one read of `reader`, whose connection comes from open_graph (a connection without
// the graph tables scores by text only). Errors: the database's message.
Result<ChatContext> retrieve_context(ArchiveReader& reader,
                                     const std::vector<std::int64_t>& room_ids,
                                     std::string_view question);

// The system text of a chat, naming `today` as a local date with its weekday.
std::string chat_system_text(TimePoint today);

// The model request: the system text (dated now()), the last kMaxHistoryTurns usable turns of
// `history` (an array of {role, text}; anything else reads as no history), then one user message
// with the facts, the excerpt and the trimmed question.
ChatRequest build_chat_prompt(const ChatContext& context, std::string_view question,
                              const Json& history);

// The message ids an answer cites as m:<digits>, each once, in order of first appearance.
std::vector<std::int64_t> collect_citations(std::string_view answer);

// The request body's `question`, trimmed; kQuestionLengthError when it is not text, empty or
// longer than kMaxQuestionChars characters.
Result<std::string> chat_question(const Json& body);

// A failure of a chat request before its job exists: the HTTP status and the error text.
struct ChatFailure {
  int status = 400;
  std::string error;
};

struct PreparedChat {
  ChatContext context;
  ChatRequest request;
};

// Everything of a chat request that needs no provider: the question (400), the chosen rooms of
// `settings` (400), the rule-based graph brought up to date (its failure ignored), the retrieval
// (500) and the prompt with the body's `history`.
std::expected<PreparedChat, ChatFailure> prepare_chat(const std::filesystem::path& data_folder,
                                                      const Json& settings, const Json& body);

// The meta a chat job starts with: {sources, facts (count), provider (label), model}.
Json chat_job_meta(const ChatContext& context, std::string_view provider_label,
                   std::string_view model);

// The body of a chat job, on the caller's thread: calls `model` with `request`, appending every
// fragment to the job's text, then sets the meta members usage, cited and ms and finishes the job
// ("done", "error" with the call's text, or "cancelled" when the job's cancel flag was set).
void run_chat_job(JobId id, const ChatRequest& request, const ModelCall& model);

// Creates a "chat" job with chat_job_meta and runs run_chat_job on a thread of its own (not
// joined). Returns the job id at once.
JobId start_chat_job(PreparedChat prepared, std::string_view provider_label,
                     std::string_view model_name, ModelCall model);

}  // namespace murmel
