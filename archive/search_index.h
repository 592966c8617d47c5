#pragma once
// The search index: which messages contain which pairs of neighbouring characters, so that a
// search reads the few messages that can match instead of every message of the archive.
//
// It never decides what matches. A search runs SQLite's own `LIKE` on every candidate the index
// offers, so the index only has to be complete: every message that LIKE would match must be
// among the candidates. Characters are read as SQLite's LIKE reads them (its lenient UTF-8
// decoding, ASCII letters folded to lower case), so this holds for any bytes a row may hold.
//
// On-disk format (tables of murmel.db, created by open_archive):
//   search_postings(gram, room_id, first_id, last_id, last_key, n, entries BLOB,
//                   PRIMARY KEY (gram, room_id, first_id))
//     One chunk of the list of messages of one room whose sender or body contains `gram`.
//     gram = (first character << 21) | second character; the second is kGramEnd after the last
//     character of a text, so every character of a text begins some gram. Characters above
//     U+10FFFF (only malformed bytes decode so) all count as kGramOther.
//     `entries` holds `n` entries in growing message id: each is the varint of the id's
//     difference to the previous entry's, then the zigzag varint of the time key's difference
//     (the first entry's differences are to 0). A chunk is appended to while it is below
//     kChunkBytes, else a new one begins; last_id and last_key are those of its last entry.
//   search_grams(gram PRIMARY KEY, n): the number of entries of each gram over all rooms, to
//     choose the rarest gram of a query without reading its lists.
//   search_state(id = 1, indexed_upto, irregular): every message with id ≤ indexed_upto is in
//     the lists, except `irregular` ones whose sent_at is neither NULL nor text of the form
//     `YYYY-MM-DD HH:MM:SS` (another program wrote them); while there are any, searches scan.
// The time key of a message orders as its sent_at does in `ORDER BY sent_at DESC`: the digits of
// the time as one number, or -1 for no time (SQLite orders NULL last when descending).
//
// Writers keep the index in the transaction that adds the messages; rows that some other program
// appended are added by the next writer. Readers cover rows above indexed_upto by reading them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "archive/sqlite.h"
#include "common/json.h"
#include "common/result.h"

namespace murmel {

class ArchiveReader;

inline constexpr std::uint32_t kGramEnd = 0x1FFFFF;
inline constexpr std::uint32_t kGramOther = 0x1FFFFE;
inline constexpr std::size_t kChunkBytes = 4096;

// The time key of a sent_at value (see above); nullopt for an irregular one.
std::optional<std::int64_t> search_time_key(const std::optional<std::string_view>& sent_at);

// Adds messages to the index inside the caller's write transaction. Keeps at most a bounded
// amount in memory and writes chunks as it goes; finish() writes the rest and the state.
class SearchIndexWriter {
 public:
  // Reads the state; the index tables must exist (open_archive creates them).
  static Result<std::unique_ptr<SearchIndexWriter>> start(db::Connection& connection);
  ~SearchIndexWriter();

  // The highest message id the index covers once the rows added so far are written.
  std::int64_t indexed_upto() const;

  // Adds the rows with an id above indexed_upto() as they stand in the database, reporting
  // (done, total) now and then when `progress` is given.
  Status add_stored_rows(const std::function<void(std::int64_t, std::int64_t)>& progress = {});

  // One message; ids must grow from call to call and lie above indexed_upto().
  Status add(std::int64_t id, std::int64_t room_id, const std::optional<std::string_view>& sent_at,
             std::string_view sender, std::string_view body);

  // Writes what is held and the new state.
  Status finish();

  class Impl;

 private:
  explicit SearchIndexWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Creates the index tables when missing, and adds every row not in the index yet when they are
// many (a few are left to readers and the next ingest), in a write transaction of its own;
// otherwise nothing is written and no lock is taken.
// Progress goes to standard error when that is a terminal: an older archive of a million
// messages takes seconds.
Status update_search_index(db::Connection& connection);

// The search answer's hits through the index: exactly the rows of
//   SELECT m.id, m.sent_at, m.sender, m.body, r.slug, r.title AS room
//   FROM messages m JOIN rooms r ON r.id = m.room_id
//   WHERE (m.body LIKE '%'||q||'%' OR m.sender LIKE '%'||q||'%') [AND (r.slug = room OR
//   r.title = room)] ORDER BY m.sent_at DESC, m.id DESC LIMIT limit
// A null Json when the index cannot answer (absent, irregular rows, a long unindexed tail, a
// query of wildcards only, a query holding a NUL, which LIKE cannot take): the caller then
// searches without it. Runs inside one read of `reader`.
Result<Json> search_through_index(ArchiveReader& reader, const std::string& q,
                                  const std::optional<std::string>& room, std::int64_t limit);

}  // namespace murmel
