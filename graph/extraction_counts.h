#pragma once
// The counts behind the AI extraction estimate, kept per room beside the graph progress they are
// counted from, so that an estimate reads only the messages added since (ai/extract.h says how
// they are counted and used). Stored in murmel.db:
//   extraction_counts(room_id PRIMARY KEY, after_id, upto_id, messages, chunks, chars,
//                     open_messages, open_chars, open_timed, open_time)
// created by the first write.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "archive/sqlite.h"
#include "common/result.h"

namespace murmel {

// The counts of a room's messages with after_id < id ≤ upto_id, and the open chunk after them.
struct ExtractionCounts {
  std::int64_t after_id = 0;  // the room's "llm" progress when they were counted
  std::int64_t upto_id = 0;
  std::int64_t messages = 0;
  std::int64_t chunks = 0;
  std::int64_t chars = 0;
  std::int64_t open_messages = 0;
  std::int64_t open_chars = 0;
  bool open_timed = false;
  std::int64_t open_time = 0;
};

// Whether counts were ever kept in this archive.
Result<bool> has_extraction_counts(db::Connection& connection);

// The room's kept counts when they were counted from `after_id`; nullopt otherwise. Reads only;
// the table must exist (has_extraction_counts).
Result<std::optional<ExtractionCounts>> read_extraction_counts(db::Connection& connection,
                                                               std::int64_t room_id,
                                                               std::int64_t after_id);

// Stores the counts of each (room id, counts) in one transaction, creating the table on first
// use; nothing at all when there are none.
Status write_extraction_counts(
    db::Connection& connection,
    const std::vector<std::pair<std::int64_t, ExtractionCounts>>& counts);

}  // namespace murmel
