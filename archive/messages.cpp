#include "archive/messages.h"

namespace murmel {

Result<RoomMessagesAfter> RoomMessagesAfter::prepare(db::Connection& connection) {
  MURMEL_ASSIGN_OR_RETURN(auto statement,
                          connection.prepare("SELECT id, sent_at, sender, body FROM messages WHERE "
                                             "room_id = ? AND id > ? ORDER BY id"));
  return RoomMessagesAfter(std::move(statement));
}

void RoomMessagesAfter::start(std::int64_t room_id, std::int64_t after_id) {
  statement_.reset();
  statement_.bind_all(room_id, after_id);
}

Result<bool> RoomMessagesAfter::next() {
  return statement_.step();
}

Result<std::vector<std::string>> most_active_senders(db::Connection& connection,
                                                     std::int64_t room_id, std::int64_t limit) {
  MURMEL_ASSIGN_OR_RETURN(
      auto query,
      connection.prepare("SELECT sender FROM messages WHERE room_id = ? GROUP BY sender ORDER BY "
                         "COUNT(*) DESC LIMIT ?"));
  query.bind_all(room_id, limit);
  std::vector<std::string> senders;
  for (;;) {
    MURMEL_ASSIGN_OR_RETURN(bool row, query.step());
    if (!row) break;
    senders.push_back(query.column_text(0));
  }
  return senders;
}

}  // namespace murmel
