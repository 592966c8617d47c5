#pragma once
// The AI graph extraction: the messages of the chosen rooms that the model has not read yet go to
// it in bounded chunks with a fixed prompt; its JSON answer is checked against the graph
// vocabulary and the chunk's own message ids and written through the graph store with origin
// "llm", so that all of it can be removed again (reset_ai_graph).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/jobs.h"
#include "ai/provider.h"
#include "archive/sqlite.h"
#include "common/json.h"
#include "common/result.h"

namespace murmel {

// Chunk bounds: a predictable size for every model call.
inline constexpr std::size_t kChunkMaxMessages = 60;
inline constexpr std::size_t kChunkMaxChars = 5000;
inline constexpr std::size_t kChunkMessageOverhead = 24;  // counted per message besides its body
inline constexpr std::size_t kChunkMinMessagesForGap = 20;
inline constexpr std::int64_t kChunkGapSeconds = 43200;
inline constexpr std::uint32_t kExtractionMaxTokens = 3000;

struct ExtractionMessage {
  std::int64_t id = 0;
  std::optional<std::string> sent_at;
  std::string sender;
  std::string body;
};

// Messages of one room, non-empty, ascending ids.
struct ExtractionChunk {
  std::int64_t room_id = 0;
  std::string slug;
  std::string title;
  std::vector<ExtractionMessage> messages;
  // The room's "llm" progress when it was planned. A run advances the progress only from this
  // value on, so that a reset of the AI graph meanwhile (which sets it back to 0) is not
  // overwritten and the removed rows are read again next time.
  std::int64_t after_id = 0;
};

// The unread messages of the chosen rooms (settings' "rooms", see selected_room_ids) cut into
// chunks: at most kChunkMaxMessages messages and kChunkMaxChars body characters (plus
// kChunkMessageOverhead per message), and a new chunk after a pause of more than 12 hours once a
// chunk has more than 19 messages. Rooms in the chosen order. Errors: the room choice's, the
// database's.
Result<std::vector<ExtractionChunk>> plan_extraction(const std::filesystem::path& data_folder,
                                                     const Json& settings);

// What plan_extraction would plan: rooms with unread messages, messages, chunks, and characters
// (sender + body + kChunkMessageOverhead each, counted as the plan counts them), for the token and
// cost estimate. Only reads: it never creates the archive or writes to it.
//
// A million messages take a third of a second to count, so what was counted is kept in murmel.db
// by keep_extraction_counts (graph/extraction_counts.h stores it), and an estimate reads only the
// messages added since. Per room the counts cover its messages with after_id < id ≤ upto_id, where
// after_id is the room's "llm" progress they were counted from, and say where the cutter stood
// after them: the open chunk's messages and characters (body + kChunkMessageOverhead each),
// whether one of them had a time, and the last such time. Messages are never changed or removed
// and new ones get higher ids, so a tally stays true; one whose after_id is no longer the room's
// progress is not used.
struct ExtractionPlanSize {
  std::uint64_t rooms = 0;
  std::uint64_t messages = 0;
  std::uint64_t chunks = 0;
  std::uint64_t chars = 0;
};
Result<ExtractionPlanSize> measure_extraction(const std::filesystem::path& data_folder,
                                              const Json& settings);

// Brings the kept counts of every room up to its newest message and its present "llm" progress, in
// one transaction (creating the table on first use); rooms with nothing new are not written. Run
// by the writers: after inbox passes and after an extraction run.
Status keep_extraction_counts(const std::filesystem::path& data_folder);

// The fixed system text of every extraction call.
std::string extraction_system_text();
// The user message of a chunk; `senders` are the room's most active senders (may be empty).
std::string extraction_user_message(const ExtractionChunk& chunk,
                                    const std::vector<std::string>& senders);
// The same, reading the senders (the 30 most active of the room) through `connection`; a failing
// read leaves them out.
std::string extraction_user_message(db::Connection& connection, const ExtractionChunk& chunk);
// The model request for a user message: system text, 3,000 tokens, a JSON answer.
ChatRequest extraction_request(std::string user_message);

// A model answer checked against the vocabulary and the chunk's message ids, ready to write.
struct ExtractedEntity {
  std::string type;  // one of the entity types except "Room"
  std::string name;  // cleaned, at most 80 characters, not empty
  std::vector<std::string> aliases;
  Json attrs = Json::object();
  std::vector<std::int64_t> evidence;  // chunk ids only, at most 10
};
inline constexpr int kRoomReference = -1;
struct ExtractedRelation {
  int src = kRoomReference;  // index into entities, or kRoomReference for the chunk's room
  int dst = kRoomReference;
  std::string type;  // one of the relation types ("related_to" for anything else)
  double confidence = 0.6;
  std::vector<std::int64_t> evidence;  // never empty
};
struct ExtractionAnswer {
  std::vector<ExtractedEntity> entities;
  std::vector<ExtractedRelation> relations;
};

// Reads the JSON object between the answer's first "{" and last "}". The error is why the answer is
// unusable ("JSON이 없는 응답", "JSON 형식 오류: ...", "entities/relations가 없는 응답"); invalid
// elements are dropped silently.
Result<ExtractionAnswer> read_extraction_answer(std::string_view answer,
                                                const std::vector<std::int64_t>& chunk_ids);

// Runs the chunks in order on the caller's thread: before each one the job's progress
// ({done, total, room, entities, relations, failed, input_tokens, output_tokens}), then one model
// call, then one transaction that writes the answer (origin "llm") and moves the room's progress to
// the chunk's last message. Unusable answers count as failed and are not retried. Returns the
// summary ({done, total, entities, relations, failed, last_parse_error, input_tokens,
// output_tokens}), also when `cancel` stops it between chunks or during a call. Errors: a failed
// model call (its chunk stays unread) or a database error (its chunk rolled back).
Result<Json> run_extraction(db::Connection& connection, const std::vector<ExtractionChunk>& chunks,
                            const ModelCall& model, JobId job, const std::atomic<bool>& cancel);

// The body of an extraction job, on the caller's thread: opens the graph, runs the chunks and
// finishes the job: with the error (an open or run failure), else with the meta member `summary`
// set to the run's summary ("done", or "cancelled" when the job's cancel flag was set).
void run_extraction_job(const std::filesystem::path& data_folder,
                        const std::vector<ExtractionChunk>& chunks, const ModelCall& model,
                        JobId job);

// Creates an "extract" job with meta {provider (label), model, chunks (count)} and progress
// {done: 0, total}, and runs run_extraction_job on a thread of its own (not joined). Returns the
// job id at once.
JobId start_extraction_job(const std::filesystem::path& data_folder,
                           std::vector<ExtractionChunk> chunks, std::string_view provider_label,
                           std::string_view model_name, ModelCall model);

}  // namespace murmel
