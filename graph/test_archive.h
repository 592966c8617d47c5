#pragma once
// Small archives written row by row for the graph tests: exact ids, times and senders.

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "archive/ingest.h"
#include "archive/sqlite.h"

namespace murmel::testing {

inline std::int64_t add_room(db::Connection& connection, const std::string& title) {
  auto insert = connection.prepare("INSERT INTO rooms (slug, title) VALUES (?, ?)");
  EXPECT_TRUE(insert) << insert.error();
  insert->bind_all(room_slug(title), title);
  EXPECT_TRUE(insert->run());
  return connection.last_insert_rowid();
}

inline std::int64_t add_message(db::Connection& connection, std::int64_t room_id,
                                const std::optional<std::string>& sent_at, const std::string& sender,
                                const std::string& body) {
  static std::int64_t serial = 0;
  auto insert = connection.prepare(
      "INSERT INTO messages (room_id, fingerprint, sent_at, sender, body) VALUES (?, ?, ?, ?, ?)");
  EXPECT_TRUE(insert) << insert.error();
  insert->bind_all(room_id, "f" + std::to_string(++serial), sent_at, sender, body);
  auto ran = insert->run();
  EXPECT_TRUE(ran) << ran.error();
  return connection.last_insert_rowid();
}

// The single value of a query that returns one row and one column, as text ("" for NULL).
inline std::string scalar(db::Connection& connection, const std::string& sql) {
  auto query = connection.prepare(sql);
  EXPECT_TRUE(query) << query.error();
  if (!query) return {};
  auto row = query->step();
  EXPECT_TRUE(row && *row) << sql;
  if (!row || !*row) return {};
  return query->column_text(0);
}

}  // namespace murmel::testing
