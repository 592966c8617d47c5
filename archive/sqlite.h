#pragma once
// A thin RAII layer over the SQLite C API that reports failures as values. Connections and
// statements belong to one thread at a time.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace murmel::db {

class Statement;

class Connection {
 public:
  enum class Mode { kReadWriteCreate, kReadWrite, kReadOnly };

  // Opens `path`; the error is SQLite's own message. Sets the busy timeout to `busy_ms`.
  static Result<Connection> open(const std::filesystem::path& path, Mode mode, int busy_ms);

  Connection(Connection&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {
    other.cache_.clear();
  }
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more statements that return no rows of interest.
  Status exec(const char* sql);
  Result<Statement> prepare(std::string_view sql);
  // Whether the database holds a table of that name.
  Result<bool> has_table(std::string_view name);
  // The same, but the compiled statement is kept for the life of the connection and handed out
  // again for the same text: for statements run many times in one long operation. The Statement
  // returned only borrows it and resets it and its bindings when it goes away, so at most one of
  // them per text may be alive at a time.
  Result<Statement> prepare_cached(std::string_view sql);

  std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
  int changes() const { return sqlite3_changes(db_); }
  std::string error_message() const { return sqlite3_errmsg(db_); }
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  void close();
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept
      : stmt_(std::exchange(other.stmt_, nullptr)), db_(other.db_), owned_(other.owned_) {}
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Binds by 1-based index. Text is copied by SQLite, so temporaries are safe.
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const std::string& value) {
    return bind(index, std::string_view(value));
  }
  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, const std::optional<std::string>& value);
  // Binds bytes as a BLOB (copied).
  Statement& bind_blob(int index, std::string_view bytes);

  // Binds the arguments to ?1, ?2, ... in order.
  template <typename... Args>
  Statement& bind_all(const Args&... args) {
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }

  // Advances: true when a row is ready, false when done. Errors carry SQLite's message.
  Result<bool> step();
  // Runs a statement that returns no rows; then resets it for reuse (bindings are kept).
  Status run();
  void reset();

  std::int64_t column_int(int index) const { return sqlite3_column_int64(stmt_, index); }
  double column_double(int index) const { return sqlite3_column_double(stmt_, index); }
  bool column_is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }
  std::string column_text(int index) const;
  std::optional<std::string> column_optional_text(int index) const;
  // Text or BLOB bytes of the column, valid until the next step or reset.
  std::string_view column_bytes(int index) const;
  int column_type(int index) const { return sqlite3_column_type(stmt_, index); }
  // The current row as an object: one key per column (its name or alias), integers as numbers,
  // text as strings, NULL as null, in column order.
  Json row_json() const;

  // Steps to the end, collecting every row with row_json.
  Result<Json> all_rows_json();

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db, bool owned = true)
      : stmt_(stmt), db_(db), owned_(owned) {}
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  bool owned_ = true;  // false when borrowed from the connection's cache
};

// "?first,?first+1,...": a list of `count` numbered parameters, numbered so that one list can
// appear twice in a statement.
std::string placeholders(int first, std::size_t count);
// Binds `values` to ?first, ?first+1, ...
void bind_ids(Statement& statement, int first, const std::vector<std::int64_t>& values);

// A transaction that rolls back unless committed. The default takes the write lock up front,
// waiting for it as the busy timeout allows: a reading transaction that later writes cannot wait
// (SQLite fails it at once with "database is locked" when another writer came first), so every
// writer must begin this way. Pure readers pass "BEGIN".
class Transaction {
 public:
  static Result<Transaction> begin(Connection& connection, const char* sql = "BEGIN IMMEDIATE");
  Transaction(Transaction&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status commit();

 private:
  explicit Transaction(Connection* connection) : connection_(connection) {}
  Connection* connection_ = nullptr;
};

}  // namespace murmel::db
