#include "archive/search_index.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "archive/database.h"
#include "archive/rooms.h"
#include "platform/terminal.h"

namespace murmel {
namespace {

constexpr const char* kSearchSchema = R"sql(
CREATE TABLE IF NOT EXISTS search_postings (
  gram INTEGER NOT NULL,
  room_id INTEGER NOT NULL,
  first_id INTEGER NOT NULL,
  last_id INTEGER NOT NULL,
  last_key INTEGER NOT NULL,
  n INTEGER NOT NULL,
  entries BLOB NOT NULL,
  PRIMARY KEY (gram, room_id, first_id)
);
CREATE TABLE IF NOT EXISTS search_grams (
  gram INTEGER PRIMARY KEY,
  n INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS search_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  indexed_upto INTEGER NOT NULL,
  irregular INTEGER NOT NULL
);
INSERT OR IGNORE INTO search_state (id, indexed_upto, irregular) VALUES (1, 0, 0);
)sql";

// Held lists are written out past this much, so that indexing a large import does not hold a
// second copy of its text in memory.
constexpr std::size_t kHeldBytes = 12u << 20;
// Rows above indexed_upto that a search reads one by one before it gives up on the index.
constexpr std::int64_t kTailLimit = 20000;
// A shorter tail is left to readers and to the next ingest, so that opening for writing stays
// free of a write (and its sync) when some other program appended a few rows.
constexpr std::int64_t kCatchUpGap = kTailLimit / 2;
// SQLite refuses longer LIKE patterns; the plain statement then reports its own error.
constexpr std::size_t kMaxPatternBytes = 50000;

// ---- Characters as SQLite's LIKE reads them ----

constexpr unsigned char kUtf8Lead[64] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00};

// One character, decoded leniently the way SQLite's LIKE decodes (a lead byte takes every
// continuation byte that follows; surrogates and non-characters read as U+FFFD), with ASCII
// letters folded to lower case as LIKE ignores their case, and values beyond Unicode merged.
std::uint32_t read_char(std::string_view text, std::size_t& pos) {
  std::uint32_t c = static_cast<unsigned char>(text[pos++]);
  if (c >= 0xC0) {
    c = kUtf8Lead[c - 0xC0];
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) {
      c = (c << 6) + (0x3F & static_cast<unsigned char>(text[pos++]));
    }
    if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
  }
  if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
  return c > 0x10FFFF ? kGramOther : c;
}

std::int64_t make_gram(std::uint32_t first, std::uint32_t second) {
  return (static_cast<std::int64_t>(first) << 21) | second;
}

template <typename Visit>
void for_each_gram(std::string_view text, Visit&& visit) {
  if (text.empty()) return;
  std::size_t pos = 0;
  std::uint32_t previous = read_char(text, pos);
  while (pos < text.size()) {
    std::uint32_t c = read_char(text, pos);
    visit(make_gram(previous, c));
    previous = c;
  }
  visit(make_gram(previous, kGramEnd));
}

// ---- Entry coding ----

void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

std::uint64_t zigzag(std::int64_t value) {
  return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
}

std::int64_t unzigzag(std::uint64_t value) {
  return static_cast<std::int64_t>(value >> 1) ^ -static_cast<std::int64_t>(value & 1);
}

// False at the end of the bytes or on a truncated varint.
bool get_varint(std::string_view bytes, std::size_t& pos, std::uint64_t& value) {
  value = 0;
  for (int shift = 0; pos < bytes.size() && shift < 64; shift += 7) {
    auto byte = static_cast<unsigned char>(bytes[pos++]);
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if (byte < 0x80) return true;
  }
  return false;
}

void put_entry(std::string& out, std::int64_t id, std::int64_t key, std::int64_t previous_id,
               std::int64_t previous_key) {
  put_varint(out, static_cast<std::uint64_t>(id - previous_id));
  put_varint(out, zigzag(key - previous_key));
}

// Calls visit(id, key) for each entry of one chunk.
template <typename Visit>
void decode_entries(std::string_view bytes, Visit&& visit) {
  std::int64_t id = 0, key = 0;
  std::size_t pos = 0;
  std::uint64_t id_step = 0, key_step = 0;
  while (get_varint(bytes, pos, id_step) && get_varint(bytes, pos, key_step)) {
    id += static_cast<std::int64_t>(id_step);
    key += unzigzag(key_step);
    visit(id, key);
  }
}

Result<std::pair<std::int64_t, std::int64_t>> read_state(db::Connection& connection) {
  MURMEL_ASSIGN_OR_RETURN(
      auto state,
      connection.prepare("SELECT indexed_upto, irregular FROM search_state WHERE id = 1"));
  MURMEL_ASSIGN_OR_RETURN(bool found, state.step());
  if (!found) return std::pair<std::int64_t, std::int64_t>(0, 0);
  return std::pair(state.column_int(0), state.column_int(1));
}

Result<std::int64_t> max_message_id(db::Connection& connection) {
  MURMEL_ASSIGN_OR_RETURN(auto max,
                          connection.prepare("SELECT COALESCE(MAX(id), 0) FROM messages"));
  MURMEL_ASSIGN_OR_RETURN(bool found, max.step());
  return found ? max.column_int(0) : 0;
}

}  // namespace

std::optional<std::int64_t> search_time_key(const std::optional<std::string_view>& sent_at) {
  if (!sent_at) return -1;
  const std::string_view text = *sent_at;
  constexpr std::string_view kShape = "0000-00-00 00:00:00";
  if (text.size() != kShape.size()) return std::nullopt;
  std::int64_t key = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (kShape[i] == '0') {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      key = key * 10 + (text[i] - '0');
    } else if (text[i] != kShape[i]) {
      return std::nullopt;
    }
  }
  return key;
}

// ---- Writer ----

class SearchIndexWriter::Impl {
 public:
  Impl(db::Connection& connection, std::int64_t indexed_upto)
      : connection_(connection), indexed_upto_(indexed_upto) {}

  std::int64_t indexed_upto() const { return indexed_upto_; }

  Status add(std::int64_t id, std::int64_t room_id, std::optional<std::int64_t> key,
             std::string_view sender, std::string_view body) {
    indexed_upto_ = std::max(indexed_upto_, id);
    if (!key) {
      ++irregular_;
      return {};
    }
    RoomLists& room = room_lists(room_id);
    auto add_gram = [&](std::int64_t gram) {
      List& list = room.list(gram, lists_);
      if (list.last_id == id) return;  // the gram occurs twice in this message
      std::size_t before = list.bytes.size();
      put_entry(list.bytes, id, *key, list.last_id, list.last_key);
      held_ += list.bytes.size() - before;
      list.last_id = id;
      list.last_key = *key;
      ++list.n;
    };
    for_each_gram(sender, add_gram);
    for_each_gram(body, add_gram);
    if (held_ > kHeldBytes) return flush();
    return {};
  }

  Status flush();

  Status finish() {
    MURMEL_RETURN_IF_ERROR(flush());
    MURMEL_ASSIGN_OR_RETURN(auto state,
                            connection_.prepare("UPDATE search_state SET indexed_upto = ?1, "
                                                "irregular = irregular + ?2 WHERE id = 1"));
    MURMEL_RETURN_IF_ERROR(state.bind_all(indexed_upto_, irregular_).run());
    irregular_ = 0;
    return {};
  }

  db::Connection& connection() { return connection_; }

 private:
  // The entries of one gram in one room gathered since the last flush, coded as in a chunk that
  // starts with them.
  struct List {
    std::int64_t gram = 0;
    std::int64_t room_id = 0;
    std::int64_t last_id = 0;
    std::int64_t last_key = 0;
    std::int64_t n = 0;
    std::string bytes;
  };

  // gram → list of one room, open addressing: looked up once per character of every message.
  class RoomLists {
   public:
    explicit RoomLists(std::int64_t room_id) : room_id_(room_id), slots_(1024, kEmpty) {}
    List& list(std::int64_t gram, std::vector<List>& lists) {
      std::size_t mask = slots_.size() - 1;
      for (std::size_t i = hash(gram) & mask;; i = (i + 1) & mask) {
        std::uint32_t slot = slots_[i];
        if (slot == kEmpty) {
          slots_[i] = static_cast<std::uint32_t>(lists.size());
          lists.push_back(List{gram, room_id_, 0, 0, 0, {}});
          if (++used_ * 2 > slots_.size()) grow(lists);
          return lists.back();
        }
        if (lists[slot].gram == gram) return lists[slot];
      }
    }

   private:
    static constexpr std::uint32_t kEmpty = 0xFFFFFFFF;
    static std::size_t hash(std::int64_t gram) {
      return static_cast<std::size_t>((static_cast<std::uint64_t>(gram) * 0x9E3779B97F4A7C15ull) >>
                                      20);
    }
    void grow(const std::vector<List>& lists) {
      std::vector<std::uint32_t> old(slots_.size() * 2, kEmpty);
      old.swap(slots_);
      std::size_t mask = slots_.size() - 1;
      for (std::uint32_t slot : old) {
        if (slot == kEmpty) continue;
        std::size_t i = hash(lists[slot].gram) & mask;
        while (slots_[i] != kEmpty) i = (i + 1) & mask;
        slots_[i] = slot;
      }
    }
    std::int64_t room_id_;
    std::vector<std::uint32_t> slots_;
    std::size_t used_ = 0;
  };

  RoomLists& room_lists(std::int64_t room_id) {
    if (current_room_ && current_room_id_ == room_id) return *current_room_;
    auto [it, inserted] = rooms_.try_emplace(room_id, room_id);
    current_room_ = &it->second;
    current_room_id_ = room_id;
    return it->second;
  }

  Status write_list(const List& list, std::unordered_map<std::int64_t, std::int64_t>& gram_counts);

  db::Connection& connection_;
  std::int64_t indexed_upto_;
  std::int64_t irregular_ = 0;
  std::vector<List> lists_;
  std::unordered_map<std::int64_t, RoomLists> rooms_;
  RoomLists* current_room_ = nullptr;
  std::int64_t current_room_id_ = 0;
  std::size_t held_ = 0;
};

Status SearchIndexWriter::Impl::write_list(
    const List& list, std::unordered_map<std::int64_t, std::int64_t>& gram_counts) {
  gram_counts[list.gram] += list.n;
  struct Chunk {
    std::optional<std::int64_t> rowid;
    std::int64_t first_id = 0, last_id = 0, last_key = 0, n = 0;
    std::string bytes;
  } chunk;
  {
    MURMEL_ASSIGN_OR_RETURN(
        auto last, connection_.prepare_cached(
                       "SELECT rowid, first_id, last_id, last_key, n, entries FROM search_postings "
                       "WHERE gram = ?1 AND room_id = ?2 ORDER BY first_id DESC LIMIT 1"));
    last.bind_all(list.gram, list.room_id);
    MURMEL_ASSIGN_OR_RETURN(bool found, last.step());
    if (found && last.column_bytes(5).size() < kChunkBytes) {
      chunk = Chunk{last.column_int(0), last.column_int(1), last.column_int(2),
                    last.column_int(3), last.column_int(4), std::string(last.column_bytes(5))};
    }
  }
  auto write = [&]() -> Status {
    if (chunk.n == 0) return {};
    if (chunk.rowid) {
      MURMEL_ASSIGN_OR_RETURN(auto update,
                              connection_.prepare_cached(
                                  "UPDATE search_postings SET last_id = ?2, last_key = ?3, n = ?4, "
                                  "entries = ?5 WHERE rowid = ?1"));
      update.bind_all(*chunk.rowid, chunk.last_id, chunk.last_key, chunk.n)
          .bind_blob(5, chunk.bytes);
      return update.run();
    }
    MURMEL_ASSIGN_OR_RETURN(
        auto insert, connection_.prepare_cached(
                         "INSERT INTO search_postings (gram, room_id, first_id, last_id, last_key, "
                         "n, entries) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
    insert.bind_all(list.gram, list.room_id, chunk.first_id, chunk.last_id, chunk.last_key, chunk.n)
        .bind_blob(7, chunk.bytes);
    return insert.run();
  };
  // A list that starts a fresh chunk and fits in one is written as it was coded.
  if (!chunk.rowid && list.bytes.size() <= kChunkBytes) {
    std::int64_t first_id = 0;
    decode_entries(list.bytes, [&](std::int64_t id, std::int64_t) {
      if (first_id == 0) first_id = id;
    });
    chunk = Chunk{std::nullopt, first_id, list.last_id, list.last_key, list.n, list.bytes};
    return write();
  }
  Status status;
  decode_entries(list.bytes, [&](std::int64_t id, std::int64_t key) {
    if (!status) return;
    if (chunk.bytes.size() >= kChunkBytes) {
      status = write();
      chunk = Chunk{};
    }
    if (chunk.n == 0) {
      chunk.first_id = id;
      put_entry(chunk.bytes, id, key, 0, 0);
    } else {
      put_entry(chunk.bytes, id, key, chunk.last_id, chunk.last_key);
    }
    chunk.last_id = id;
    chunk.last_key = key;
    ++chunk.n;
  });
  MURMEL_RETURN_IF_ERROR(status);
  return write();
}

Status SearchIndexWriter::Impl::flush() {
  std::unordered_map<std::int64_t, std::int64_t> gram_counts;
  for (const List& list : lists_) MURMEL_RETURN_IF_ERROR(write_list(list, gram_counts));
  MURMEL_ASSIGN_OR_RETURN(
      auto count, connection_.prepare_cached("INSERT INTO search_grams (gram, n) VALUES (?1, ?2) "
                                             "ON CONFLICT(gram) DO UPDATE SET n = n + excluded.n"));
  for (const auto& [gram, n] : gram_counts) MURMEL_RETURN_IF_ERROR(count.bind_all(gram, n).run());
  lists_.clear();
  rooms_.clear();
  current_room_ = nullptr;
  held_ = 0;
  return {};
}

SearchIndexWriter::SearchIndexWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SearchIndexWriter::~SearchIndexWriter() = default;

Result<std::unique_ptr<SearchIndexWriter>> SearchIndexWriter::start(db::Connection& connection) {
  MURMEL_ASSIGN_OR_RETURN(auto state, read_state(connection));
  return std::unique_ptr<SearchIndexWriter>(
      new SearchIndexWriter(std::make_unique<Impl>(connection, state.first)));
}

std::int64_t SearchIndexWriter::indexed_upto() const {
  return impl_->indexed_upto();
}

Status SearchIndexWriter::add(std::int64_t id, std::int64_t room_id,
                              const std::optional<std::string_view>& sent_at,
                              std::string_view sender, std::string_view body) {
  return impl_->add(id, room_id, search_time_key(sent_at), sender, body);
}

Status SearchIndexWriter::add_stored_rows(
    const std::function<void(std::int64_t, std::int64_t)>& progress) {
  db::Connection& connection = impl_->connection();
  const std::int64_t from = impl_->indexed_upto();
  MURMEL_ASSIGN_OR_RETURN(std::int64_t to, max_message_id(connection));
  MURMEL_ASSIGN_OR_RETURN(
      auto rows, connection.prepare("SELECT id, room_id, sent_at, sender, body FROM messages "
                                    "WHERE id > ?1 ORDER BY id"));
  rows.bind(1, from);
  for (std::int64_t done = 0;; ++done) {
    MURMEL_ASSIGN_OR_RETURN(bool has_row, rows.step());
    if (!has_row) break;
    std::optional<std::int64_t> key;
    switch (rows.column_type(2)) {
      case SQLITE_NULL:
        key = -1;
        break;
      case SQLITE_TEXT:
        key = search_time_key(rows.column_bytes(2));
        break;
      default:
        break;  // a number or bytes orders apart from every text: irregular
    }
    const std::int64_t id = rows.column_int(0);
    MURMEL_RETURN_IF_ERROR(
        impl_->add(id, rows.column_int(1), key, rows.column_bytes(3), rows.column_bytes(4)));
    if (progress && done % 20000 == 0) progress(id - from, to - from);
  }
  if (progress) progress(to - from, to - from);
  return {};
}

Status SearchIndexWriter::finish() {
  return impl_->finish();
}

Status update_search_index(db::Connection& connection) {
  MURMEL_ASSIGN_OR_RETURN(bool present, connection.has_table("search_state"));
  if (present) {
    MURMEL_ASSIGN_OR_RETURN(auto state, read_state(connection));
    MURMEL_ASSIGN_OR_RETURN(std::int64_t max_id, max_message_id(connection));
    if (max_id - state.first < kCatchUpGap) return {};
  }
  MURMEL_ASSIGN_OR_RETURN(auto transaction, db::Transaction::begin(connection, "BEGIN IMMEDIATE"));
  MURMEL_RETURN_IF_ERROR(connection.exec(kSearchSchema));
  MURMEL_ASSIGN_OR_RETURN(auto writer, SearchIndexWriter::start(connection));
  std::function<void(std::int64_t, std::int64_t)> progress;
  bool shown = false;
  if (platform::stderr_is_terminal()) {
    progress = [&shown](std::int64_t done, std::int64_t total) {
      if (total < 50000) return;  // a moment's work needs no progress line
      std::fprintf(stderr, "\r검색 색인을 만드는 중… %lld%%",
                   static_cast<long long>(done * 100 / total));
      std::fflush(stderr);
      shown = true;
    };
  }
  MURMEL_RETURN_IF_ERROR(writer->add_stored_rows(progress));
  if (shown) std::fprintf(stderr, "\n");
  MURMEL_RETURN_IF_ERROR(writer->finish());
  return transaction.commit();
}

// ---- Reader ----

namespace {

// What a query demands of a message, read off the pattern's literal runs: every pair of
// neighbouring characters inside a run, or, for a run of one character, some gram that begins
// with it.
struct QueryGrams {
  std::vector<std::int64_t> pairs;
  std::vector<std::uint32_t> singles;
};

QueryGrams query_grams(std::string_view q) {
  QueryGrams grams;
  std::size_t pos = 0;
  std::optional<std::uint32_t> previous;
  bool run_single = false;
  auto end_run = [&]() {
    if (previous && run_single) grams.singles.push_back(*previous);
    previous.reset();
  };
  while (pos < q.size()) {
    if (q[pos] == '%' || q[pos] == '_') {
      ++pos;
      end_run();
      continue;
    }
    std::uint32_t c = read_char(q, pos);
    if (previous) {
      grams.pairs.push_back(make_gram(*previous, c));
      run_single = false;
    } else {
      run_single = true;
    }
    previous = c;
  }
  end_run();
  std::sort(grams.pairs.begin(), grams.pairs.end());
  grams.pairs.erase(std::unique(grams.pairs.begin(), grams.pairs.end()), grams.pairs.end());
  return grams;
}

struct Posting {
  std::int64_t room_id;
  std::int64_t id;
  std::int64_t key;
};

struct Candidate {
  std::int64_t key;
  std::int64_t id;
};

// The first column of the first row (0 when there is none) of a kept statement.
template <typename... Args>
Result<std::int64_t> scalar(ArchiveReader& reader, std::string_view sql, const Args&... args) {
  MURMEL_ASSIGN_OR_RETURN(auto statement, reader.statement(sql));
  if constexpr (sizeof...(args) > 0) statement->bind_all(args...);
  MURMEL_ASSIGN_OR_RETURN(bool found, statement->step());
  return found ? statement->column_int(0) : 0;
}

// Every entry of the grams in [low, high] of the given rooms (all rooms when empty), ordered by
// room and id when the range is one gram.
Status read_postings(ArchiveReader& reader, std::int64_t low, std::int64_t high,
                     const std::vector<std::int64_t>& rooms, std::vector<Posting>& out) {
  auto collect = [&](db::Statement& statement) -> Status {
    for (;;) {
      MURMEL_ASSIGN_OR_RETURN(bool has_row, statement.step());
      if (!has_row) return {};
      const std::int64_t room_id = statement.column_int(0);
      decode_entries(statement.column_bytes(1), [&](std::int64_t id, std::int64_t key) {
        out.push_back(Posting{room_id, id, key});
      });
    }
  };
  if (rooms.empty()) {
    MURMEL_ASSIGN_OR_RETURN(
        auto all, reader.statement("SELECT room_id, entries FROM search_postings WHERE gram "
                                   "BETWEEN ?1 AND ?2 ORDER BY gram, room_id, first_id"));
    all->bind_all(low, high);
    return collect(*all);
  }
  MURMEL_ASSIGN_OR_RETURN(
      auto one, reader.statement("SELECT room_id, entries FROM search_postings WHERE gram "
                                 "BETWEEN ?1 AND ?2 AND room_id = ?3 "
                                 "ORDER BY gram, room_id, first_id"));
  for (std::int64_t room_id : rooms) {
    one->bind_all(low, high, room_id);
    MURMEL_RETURN_IF_ERROR(collect(*one));
    one->reset();
  }
  return {};
}

// Keeps the postings of `kept` (ordered by room and id) that `other` (same order) also holds.
void intersect(std::vector<Posting>& kept, const std::vector<Posting>& other) {
  auto less = [](const Posting& a, const Posting& b) {
    return a.room_id != b.room_id ? a.room_id < b.room_id : a.id < b.id;
  };
  std::size_t out = 0;
  auto it = other.begin();
  for (const Posting& posting : kept) {
    while (it != other.end() && less(*it, posting)) ++it;
    if (it != other.end() && !less(posting, *it)) kept[out++] = posting;
  }
  kept.resize(out);
}

// One room's matching messages, newest first as `ORDER BY sent_at DESC, id DESC` orders them,
// read through the room's (room_id, sent_at) index as they are needed.
struct ScanCursor {
  db::Statement statement;
  int storage = 0;  // SQLite's order of storage classes: 0 NULL, 1 number, 2 text, 3 bytes
  double number = 0;
  std::string bytes;
  std::int64_t id = 0;

  Result<bool> advance() {
    MURMEL_ASSIGN_OR_RETURN(bool has_row, statement.step());
    if (!has_row) return false;
    switch (statement.column_type(1)) {
      case SQLITE_NULL:
        storage = 0;
        break;
      case SQLITE_INTEGER:
      case SQLITE_FLOAT:
        storage = 1;
        number = statement.column_double(1);
        break;
      case SQLITE_TEXT:
        storage = 2;
        bytes = statement.column_bytes(1);
        break;
      default:
        storage = 3;
        bytes = statement.column_bytes(1);
        break;
    }
    id = statement.column_int(0);
    return true;
  }
};

bool newer(const ScanCursor& a, const ScanCursor& b) {
  if (a.storage != b.storage) return a.storage > b.storage;
  if (a.storage == 1 && a.number != b.number) return a.number > b.number;
  if (a.storage >= 2 && a.bytes != b.bytes) return a.bytes > b.bytes;
  return a.id > b.id;
}

// Beyond this many rooms a cursor per room costs more than the lists.
constexpr std::size_t kMaxScanRooms = 256;

// For a word in a large share of all messages, walking the rooms' messages newest first and
// stopping at `limit` hits reads a few rows per hit, where its list would be read whole.
Result<Json> scan_newest(ArchiveReader& reader, const std::vector<std::int64_t>& rooms,
                         const std::string& pattern, std::int64_t limit) {
  std::vector<std::unique_ptr<ScanCursor>> cursors;
  for (std::int64_t room_id : rooms) {
    MURMEL_ASSIGN_OR_RETURN(
        auto statement, reader.connection().prepare(
                            "SELECT m.id, m.sent_at, m.sender, m.body, r.slug, r.title AS room\n"
                            "FROM messages m JOIN rooms r ON r.id = m.room_id\n"
                            "WHERE m.room_id = ?1 AND (m.body LIKE ?2 OR m.sender LIKE ?2)\n"
                            "ORDER BY m.sent_at DESC, m.id DESC"));
    statement.bind(1, room_id).bind(2, pattern);
    auto cursor = std::make_unique<ScanCursor>(ScanCursor{std::move(statement), 0, 0, {}, 0});
    MURMEL_ASSIGN_OR_RETURN(bool has_row, cursor->advance());
    if (has_row) cursors.push_back(std::move(cursor));
  }
  auto after = [](const std::unique_ptr<ScanCursor>& a, const std::unique_ptr<ScanCursor>& b) {
    return newer(*b, *a);
  };
  std::make_heap(cursors.begin(), cursors.end(), after);
  Json hits = Json::array();
  while (!cursors.empty() && static_cast<std::int64_t>(hits.size()) < limit) {
    std::pop_heap(cursors.begin(), cursors.end(), after);
    ScanCursor& newest = *cursors.back();
    hits.push_back(newest.statement.row_json());
    MURMEL_ASSIGN_OR_RETURN(bool more, newest.advance());
    if (more) {
      std::push_heap(cursors.begin(), cursors.end(), after);
    } else {
      cursors.pop_back();
    }
  }
  return hits;
}

// How far the index reaches when it can answer for every message; nullopt when it is absent or
// some rows are not in it (irregular times, or more unindexed rows than reading them is worth).
struct Coverage {
  std::int64_t indexed_upto = 0;
  std::int64_t max_id = 0;
};

Result<std::optional<Coverage>> usable_index(ArchiveReader& reader) {
  MURMEL_ASSIGN_OR_RETURN(
      std::int64_t present,
      scalar(reader, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1",
             "search_state"));
  if (present == 0) return std::optional<Coverage>();
  Coverage coverage;
  std::int64_t irregular = 0;
  {
    MURMEL_ASSIGN_OR_RETURN(
        auto state,
        reader.statement("SELECT indexed_upto, irregular FROM search_state WHERE id = 1"));
    MURMEL_ASSIGN_OR_RETURN(bool found, state->step());
    if (!found) return std::optional<Coverage>();
    coverage.indexed_upto = state->column_int(0);
    irregular = state->column_int(1);
  }
  if (irregular > 0) return std::optional<Coverage>();
  MURMEL_ASSIGN_OR_RETURN(coverage.max_id,
                          scalar(reader, "SELECT COALESCE(MAX(id), 0) FROM messages"));
  if (coverage.max_id - coverage.indexed_upto > kTailLimit) return std::optional<Coverage>();
  return std::optional<Coverage>(coverage);
}

std::vector<std::int64_t> ids_of(const std::vector<RoomRef>& rooms) {
  std::vector<std::int64_t> ids;
  ids.reserve(rooms.size());
  for (const RoomRef& room : rooms) ids.push_back(room.id);
  return ids;
}

// The rarest demand of a query, which decides which lists are read: its pairs by their number of
// entries, or the single character with the fewest.
struct Demand {
  std::vector<std::pair<std::int64_t, std::int64_t>> by_count;  // pairs: (n, gram)
  std::int64_t rarest = std::numeric_limits<std::int64_t>::max();
  std::uint32_t best_single = 0;
};

Result<Demand> rarest_demand(ArchiveReader& reader, const QueryGrams& grams) {
  Demand demand;
  if (!grams.pairs.empty()) {
    for (std::int64_t gram : grams.pairs) {
      MURMEL_ASSIGN_OR_RETURN(
          std::int64_t n,
          scalar(reader, "SELECT COALESCE(SUM(n), 0) FROM search_grams WHERE gram = ?1", gram));
      demand.by_count.emplace_back(n, gram);
    }
    std::sort(demand.by_count.begin(), demand.by_count.end());
    demand.rarest = demand.by_count.front().first;
    return demand;
  }
  for (std::uint32_t c : grams.singles) {
    MURMEL_ASSIGN_OR_RETURN(
        std::int64_t n,
        scalar(reader, "SELECT COALESCE(SUM(n), 0) FROM search_grams WHERE gram BETWEEN ?1 AND ?2",
               make_gram(c, 0), make_gram(c, kGramEnd)));
    if (n < demand.rarest) {
      demand.rarest = n;
      demand.best_single = c;
    }
  }
  return demand;
}

// The messages the rarest lists name; up to two more pairs that are not much commoner thin them
// out before any message is read.
Result<std::vector<Candidate>> listed_candidates(ArchiveReader& reader, const Demand& demand,
                                                 const std::vector<std::int64_t>& rooms) {
  std::vector<Posting> postings;
  const auto& by_count = demand.by_count;
  if (!by_count.empty()) {
    if (demand.rarest > 0) {
      MURMEL_RETURN_IF_ERROR(
          read_postings(reader, by_count[0].second, by_count[0].second, rooms, postings));
      for (std::size_t i = 1; i < by_count.size() && i <= 2 && !postings.empty(); ++i) {
        if (by_count[i].first > 64 * by_count[0].first) break;
        std::vector<Posting> other;
        MURMEL_RETURN_IF_ERROR(
            read_postings(reader, by_count[i].second, by_count[i].second, rooms, other));
        intersect(postings, other);
      }
    }
  } else if (demand.rarest > 0) {
    MURMEL_RETURN_IF_ERROR(read_postings(reader, make_gram(demand.best_single, 0),
                                         make_gram(demand.best_single, kGramEnd), rooms, postings));
  }
  std::vector<Candidate> candidates;
  candidates.reserve(postings.size());
  for (const Posting& posting : postings) candidates.push_back(Candidate{posting.key, posting.id});
  return candidates;
}

// Rows past the index (appended by a program that does not keep it) are all candidates; false
// when one of them has a time the index cannot order.
Result<bool> add_unindexed(ArchiveReader& reader, const Coverage& coverage,
                           const std::vector<std::int64_t>& rooms,
                           std::vector<Candidate>& candidates) {
  if (coverage.max_id <= coverage.indexed_upto) return true;
  MURMEL_ASSIGN_OR_RETURN(
      auto tail, reader.statement("SELECT id, room_id, sent_at FROM messages WHERE id > ?1"));
  tail->bind(1, coverage.indexed_upto);
  for (;;) {
    MURMEL_ASSIGN_OR_RETURN(bool has_row, tail->step());
    if (!has_row) break;
    if (!rooms.empty() && !std::binary_search(rooms.begin(), rooms.end(), tail->column_int(1))) {
      continue;
    }
    std::optional<std::int64_t> key;
    if (tail->column_type(2) == SQLITE_NULL) {
      key = -1;
    } else if (tail->column_type(2) == SQLITE_TEXT) {
      key = search_time_key(tail->column_bytes(2));
    }
    if (!key) return false;
    candidates.push_back(Candidate{*key, tail->column_int(0)});
  }
  return true;
}

// The candidates that match, newest first as the statement orders them, up to `limit`; each batch
// is ordered only when it is reached, so a common word costs one partial pass over its list.
Result<Json> check_newest_first(ArchiveReader& reader, std::vector<Candidate>& candidates,
                                const std::string& pattern, std::int64_t limit) {
  auto before = [](const Candidate& a, const Candidate& b) {
    return a.key != b.key ? a.key > b.key : a.id > b.id;
  };
  MURMEL_ASSIGN_OR_RETURN(
      auto check,
      reader.statement("SELECT m.id, m.sent_at, m.sender, m.body, r.slug, r.title AS room\n"
                       "FROM messages m JOIN rooms r ON r.id = m.room_id\n"
                       "WHERE m.id = ?1 AND (m.body LIKE ?2 OR m.sender LIKE ?2)"));
  check->bind(2, pattern);
  Json hits = Json::array();
  std::int64_t last_id = -1;
  const auto wanted = static_cast<std::size_t>(limit);
  for (std::size_t done = 0; hits.size() < wanted && done < candidates.size();) {
    const std::size_t batch =
        std::min(candidates.size() - done, std::max<std::size_t>(2 * (wanted - hits.size()), 64));
    auto first = candidates.begin() + static_cast<std::ptrdiff_t>(done);
    auto last = first + static_cast<std::ptrdiff_t>(batch);
    if (last != candidates.end()) std::nth_element(first, last, candidates.end(), before);
    std::sort(first, last, before);
    for (auto it = first; it != last && hits.size() < wanted; ++it) {
      if (it->id == last_id) continue;  // one message found through two grams
      last_id = it->id;
      check->bind(1, it->id);
      auto found = check->step();
      if (!found) return error(found.error());
      if (*found) hits.push_back(check->row_json());
      check->reset();
    }
    done += batch;
  }
  return hits;
}

}  // namespace

Result<Json> search_through_index(ArchiveReader& reader, const std::string& q,
                                  const std::optional<std::string>& room, std::int64_t limit) {
  const std::string pattern = "%" + q + "%";
  if (pattern.size() > kMaxPatternBytes || q.find('\0') != std::string::npos) return Json();
  const QueryGrams grams = query_grams(q);
  if (grams.pairs.empty() && grams.singles.empty()) return Json();
  MURMEL_ASSIGN_OR_RETURN(const auto coverage, usable_index(reader));
  if (!coverage) return Json();

  std::vector<std::int64_t> rooms;
  if (room) {
    MURMEL_ASSIGN_OR_RETURN(const auto named, rooms_named(reader, *room));
    if (named.empty()) return Json::array();
    rooms = ids_of(named);
  }
  MURMEL_ASSIGN_OR_RETURN(const Demand demand, rarest_demand(reader, grams));

  // Even the rarest demand in a quarter of all messages or more: walk the newest messages.
  if (demand.rarest > 0 && demand.rarest >= coverage->max_id / 4) {
    std::vector<std::int64_t> scanned = rooms;
    if (scanned.empty()) {
      MURMEL_ASSIGN_OR_RETURN(const auto every, all_rooms(reader));
      scanned = ids_of(every);
    }
    if (scanned.size() <= kMaxScanRooms) return scan_newest(reader, scanned, pattern, limit);
  }

  MURMEL_ASSIGN_OR_RETURN(auto candidates, listed_candidates(reader, demand, rooms));
  MURMEL_ASSIGN_OR_RETURN(const bool complete, add_unindexed(reader, *coverage, rooms, candidates));
  if (!complete) return Json();
  return check_newest_first(reader, candidates, pattern, limit);
}

}  // namespace murmel
