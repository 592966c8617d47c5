#pragma once
// Small archives written row by row for the graph tests: exact ids, times and senders.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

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
                                const std::optional<std::string>& sent_at,
                                const std::string& sender, const std::string& body) {
  static std::int64_t serial = 0;
  auto insert = connection.prepare(
      "INSERT INTO messages (room_id, fingerprint, sent_at, sender, body) VALUES (?, ?, ?, ?, ?)");
  EXPECT_TRUE(insert) << insert.error();
  insert->bind_all(room_id, "f" + std::to_string(++serial), sent_at, sender, body);
  auto ran = insert->run();
  EXPECT_TRUE(ran) << ran.error();
  return connection.last_insert_rowid();
}

// Room 1 (프로젝트방): a meeting, a deadline, a meeting in a named room, and a meeting posted
// under a blank sender (ids 1–4). Room 2 (가족): a bare given name and small talk (id 5).
inline void add_team_rooms(db::Connection& connection) {
  const auto project = add_room(connection, "프로젝트방");
  const auto family = add_room(connection, "가족");
  add_message(connection, project, "2025-03-10 09:00:00", "김민수", "내일 3시 회의");
  add_message(connection, project, "2025-03-10 09:05:00", "이서연", "보고서 금요일까지 제출");
  add_message(connection, project, "2025-12-20 10:00:00", "김민수", "1월 5일 3시 회의실A동 미팅");
  add_message(connection, project, "2025-03-10 11:00:00", "  ", "내일 3시 회의");
  add_message(connection, family, "2025-03-11 08:00:00", "민수", "밥 먹었어");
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
