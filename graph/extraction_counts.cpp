/*
 * Keeps one row of extraction counts per room in the extraction_counts table, keyed by room_id
 * alone, so each write for a room replaces whatever that room had before. read_extraction_counts
 * returns a row only when both the room and the after_id it was counted from match, and nullopt
 * otherwise. write_extraction_counts creates the table inside its own transaction and upserts
 * every pair. Reads expect the table to exist, so callers ask has_extraction_counts first.
 */
#include "graph/extraction_counts.h"

namespace murmel {
namespace {

// room_id is the only key, so a room keeps at most one count; after_id is an ordinary column that
// reads match on. open_timed is stored as the integer 0 or 1.
constexpr const char* kCountsSchema = R"sql(
CREATE TABLE IF NOT EXISTS extraction_counts(
  room_id INTEGER PRIMARY KEY, after_id INTEGER NOT NULL, upto_id INTEGER NOT NULL,
  messages INTEGER NOT NULL, chunks INTEGER NOT NULL, chars INTEGER NOT NULL,
  open_messages INTEGER NOT NULL, open_chars INTEGER NOT NULL, open_timed INTEGER NOT NULL,
  open_time INTEGER NOT NULL);
)sql";

}  // namespace

Result<bool> has_extraction_counts(db::Connection& connection) {
  return connection.has_table("extraction_counts");
}

Result<std::optional<ExtractionCounts>> read_extraction_counts(db::Connection& connection,
                                                               std::int64_t room_id,
                                                               std::int64_t after_id) {
  MURMEL_ASSIGN_OR_RETURN(
      auto query,
      connection.prepare("SELECT upto_id, messages, chunks, chars, open_messages, open_chars, "
                         "open_timed, open_time FROM extraction_counts "
                         "WHERE room_id = ?1 AND after_id = ?2"));
  query.bind_all(room_id, after_id);
  MURMEL_ASSIGN_OR_RETURN(bool found, query.step());
  // No row means the room was never counted, or was counted from another progress; both mean the
  // counts are of no use.
  if (!found) return std::optional<ExtractionCounts>();
  // Column indexes follow the SELECT list, not the table's order. after_id is taken from the
  // argument because the WHERE clause already made it equal.
  return std::optional<ExtractionCounts>(ExtractionCounts{.after_id = after_id,
                                                          .upto_id = query.column_int(0),
                                                          .messages = query.column_int(1),
                                                          .chunks = query.column_int(2),
                                                          .chars = query.column_int(3),
                                                          .open_messages = query.column_int(4),
                                                          .open_chars = query.column_int(5),
                                                          .open_timed = query.column_int(6) != 0,
                                                          .open_time = query.column_int(7)});
}

Status write_extraction_counts(
    db::Connection& connection,
    const std::vector<std::pair<std::int64_t, ExtractionCounts>>& counts) {
  // Returning before the transaction keeps an empty write from creating the table.
  if (counts.empty()) return {};
  MURMEL_ASSIGN_OR_RETURN(auto transaction, db::Transaction::begin(connection));
  // Runs inside the transaction, so the table and the first rows are committed together.
  MURMEL_RETURN_IF_ERROR(connection.exec(kCountsSchema));
  // The counts an older version kept measured bodies by SQLite's length(), which stops at a NUL
  // and reads invalid UTF-8 otherwise than a prompt does.
  MURMEL_RETURN_IF_ERROR(connection.exec("DROP TABLE IF EXISTS extraction_tallies"));
  // The values follow the table's column order. INSERT OR REPLACE over the room_id key overwrites
  // a room's whole row, after_id included.
  MURMEL_ASSIGN_OR_RETURN(auto upsert,
                          connection.prepare("INSERT OR REPLACE INTO extraction_counts VALUES "
                                             "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"));
  for (const auto& [room_id, kept] : counts) {
    // Resetting before rebinding lets the one prepared statement run again for each pair.
    upsert.reset();
    upsert.bind_all(room_id, kept.after_id, kept.upto_id, kept.messages, kept.chunks, kept.chars,
                    kept.open_messages, kept.open_chars,
                    static_cast<std::int64_t>(kept.open_timed ? 1 : 0), kept.open_time);
    MURMEL_RETURN_IF_ERROR(upsert.run());
  }
  // Nothing is stored before this commit; an earlier error return leaves the transaction
  // uncommitted.
  return transaction.commit();
}

}  // namespace murmel
