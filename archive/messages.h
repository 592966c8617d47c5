#pragma once
// Reads of stored messages for other modules: a room's messages in order, its most active
// senders, messages by id, the newest ones and those holding a keyword. Each works on the caller's
// connection, inside whatever read the caller holds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/sqlite.h"
#include "common/result.h"

namespace murmel {

class ArchiveReader;

// One room's messages above an id, in id order, through one statement prepared once and started
// again for each room.
class RoomMessagesAfter {
 public:
  static Result<RoomMessagesAfter> prepare(db::Connection& connection);

  // Starts over with the messages of `room_id` whose id is above `after_id`.
  void start(std::int64_t room_id, std::int64_t after_id);
  // Steps to the next message: false after the last.
  Result<bool> next();
  // Ends the read so that it holds no lock.
  void stop() { statement_.reset(); }

  std::int64_t id() const { return statement_.column_int(0); }
  std::optional<std::string> sent_at() const { return statement_.column_optional_text(1); }
  // Valid until the next step.
  std::string_view sender() const { return statement_.column_bytes(2); }
  std::string_view body() const { return statement_.column_bytes(3); }

 private:
  explicit RoomMessagesAfter(db::Statement statement) : statement_(std::move(statement)) {}
  db::Statement statement_;
};

// The `limit` senders with the most messages in the room, most first.
Result<std::vector<std::string>> most_active_senders(db::Connection& connection,
                                                     std::int64_t room_id, std::int64_t limit);

// A message with its room, as a reader shows it.
struct StoredMessage {
  std::int64_t id = 0;
  std::optional<std::string> sent_at;
  std::string sender;
  std::string body;
  std::string slug;
  std::string title;
};

// The messages with these ids that belong to one of `room_ids`, ordered by room id, then id.
Result<std::vector<StoredMessage>> messages_by_id(db::Connection& connection,
                                                  const std::vector<std::int64_t>& ids,
                                                  const std::vector<std::int64_t>& room_ids);

// The ids of the newest `limit` messages of the rooms, highest first.
Result<std::vector<std::int64_t>> newest_message_ids(db::Connection& connection,
                                                     const std::vector<std::int64_t>& room_ids,
                                                     std::int64_t limit);

// The ids of the newest `limit` messages of `room_ids` whose body or sender contains `keyword` as
// LIKE reads it, highest id first: exactly what
//   SELECT id FROM messages WHERE room_id IN (room_ids) AND (body LIKE '%'||keyword||'%' OR
//   sender LIKE '%'||keyword||'%') ORDER BY id DESC LIMIT limit
// gives, for a keyword without LIKE's wildcards. Reads the archive's newest messages first, then
// asks the search index, and scans every message of the rooms only when neither can tell. Runs
// inside a read of `reader`.
Result<std::vector<std::int64_t>> newest_keyword_matches(ArchiveReader& reader,
                                                         const std::vector<std::int64_t>& room_ids,
                                                         const std::string& keyword,
                                                         std::int64_t limit);

}  // namespace murmel
