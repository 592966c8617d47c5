#pragma once
// Reads of stored messages for other modules: a room's messages in order, its most active
// senders. Each works on the caller's connection, inside whatever read the caller holds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/sqlite.h"
#include "common/result.h"

namespace murmel {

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

}  // namespace murmel
