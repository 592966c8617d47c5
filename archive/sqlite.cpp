/*
 * Wraps SQLite connections, statements and transactions, and returns each failure as a Result or
 * Status that carries SQLite's message. A Connection owns the sqlite3 handle and a cache of
 * prepared statements keyed by their SQL text. Statements from prepare own and finalize their
 * handle. Those from prepare_cached borrow the cached handle and only reset it and clear its
 * bindings when they go away. Because close finalizes every cached statement, borrowed Statements
 * must be destroyed before their Connection. A Transaction runs its begin SQL, and its destructor
 * rolls back unless commit has already cleared its connection pointer.
 */
#include "archive/sqlite.h"

#include "common/text.h"

namespace murmel::db {

Result<Connection> Connection::open(const std::filesystem::path& path, Mode mode, int busy_ms) {
  // SQLITE_OPEN_NOMUTEX drops SQLite's locking inside the connection, which matches the rule that
  // one thread uses a connection at a time.
  int flags = SQLITE_OPEN_NOMUTEX;
  switch (mode) {
    case Mode::kReadWriteCreate:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
    case Mode::kReadWrite:
      flags |= SQLITE_OPEN_READWRITE;
      break;
    case Mode::kReadOnly:
      flags |= SQLITE_OPEN_READONLY;
      break;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path_text(path).c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // sqlite3_open_v2 may return a handle even when it fails. Its message is more specific than
    // the generic text for the code, and the handle must still be closed.
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return error(message);
  }
  sqlite3_busy_timeout(db, busy_ms);
  return Connection(db);
}

void Connection::close() {
  // sqlite3_close refuses to close while statements are alive.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  // A moved-from connection has a null db_ and an empty cache, so closing it does nothing;
  // sqlite3_close accepts a null handle.
  sqlite3_close(db_);
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    // A moved-from map is valid but unspecified. Clearing it stops the source's destructor from
    // finalizing statements that this connection now holds.
    other.cache_.clear();
  }
  return *this;
}

Connection::~Connection() {
  close();
}

Status Connection::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    // sqlite3_exec may leave message null, so the connection's current error text is used instead.
    std::string text = message ? message : error_message();
    sqlite3_free(message);
    return error(text);
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The explicit length lets sql be a string_view that has no terminating null.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    return error(error_message());
  }
  return Statement(stmt, db_);
}

Result<bool> Connection::has_table(std::string_view name) {
  MURMEL_ASSIGN_OR_RETURN(auto probe,
                          prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?"));
  probe.bind(1, name);
  // The first step is true exactly when a matching row exists, so it answers the question alone.
  return probe.step();
}

Result<Statement> Connection::prepare_cached(std::string_view sql) {
  auto found = cache_.find(std::string(sql));
  // A cache hit hands out the same sqlite3_stmt again, so two live Statements for one text would
  // share bindings and cursor position.
  if (found != cache_.end()) return Statement(found->second, db_, false);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &stmt, nullptr) != SQLITE_OK) {
    return error(error_message());
  }
  cache_.emplace(std::string(sql), stmt);
  return Statement(stmt, db_, false);
}

Statement::~Statement() {
  if (owned_) {
    sqlite3_finalize(stmt_);
  } else if (stmt_) {
    // The reset and cleared bindings leave the cached statement ready for the next borrower. A
    // moved-from Statement has a null stmt_, which this branch skips.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

Statement& Statement::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::bind(int index, double value) {
  sqlite3_bind_double(stmt_, index, value);
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns.
  sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
  sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bind(int index, std::nullptr_t) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& value) {
  // An empty optional binds SQL NULL, not an empty string.
  return value ? bind(index, std::string_view(*value)) : bind(index, nullptr);
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return error(sqlite3_errmsg(db_));
}

Status Statement::run() {
  auto stepped = step();
  // The statement is reset even after a failed step, so the next run starts from the beginning.
  reset();
  if (!stepped) return error(stepped.error());
  return {};
}

void Statement::reset() {
  sqlite3_reset(stmt_);
}

std::string Statement::column_text(int index) const {
  const auto* text = sqlite3_column_text(stmt_, index);
  // A NULL column gives a null pointer and comes back as an empty string; column_optional_text
  // tells the two apart.
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, index)));
}

std::string_view Statement::column_bytes(int index) const {
  // Asking for the text first makes SQLite hold the value as text (numbers are converted), as
  // column_text would see it; a BLOB stays as it is.
  const void* data = sqlite3_column_type(stmt_, index) == SQLITE_BLOB
                         ? sqlite3_column_blob(stmt_, index)
                         : static_cast<const void*>(sqlite3_column_text(stmt_, index));
  if (!data) return {};
  return {static_cast<const char*>(data), static_cast<size_t>(sqlite3_column_bytes(stmt_, index))};
}

std::optional<std::string> Statement::column_optional_text(int index) const {
  if (column_is_null(index)) return std::nullopt;
  return column_text(index);
}

Json Statement::row_json() const {
  Json row = Json::object();
  int count = sqlite3_column_count(stmt_);
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(stmt_, i);
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_INTEGER:
        row[name] = column_int(i);
        break;
      case SQLITE_FLOAT:
        row[name] = sqlite3_column_double(stmt_, i);
        break;
      case SQLITE_NULL:
        row[name] = nullptr;
        break;
      // Text and BLOB columns both reach this branch and are stored as strings.
      default:
        row[name] = column_text(i);
        break;
    }
  }
  return row;
}

Result<Json> Statement::all_rows_json() {
  Json rows = Json::array();
  for (;;) {
    MURMEL_ASSIGN_OR_RETURN(bool has_row, step());
    if (!has_row) break;
    rows.push_back(row_json());
  }
  return rows;
}

Result<Transaction> Transaction::begin(Connection& connection, const char* sql) {
  MURMEL_RETURN_IF_ERROR(connection.exec(sql));
  return Transaction(&connection);
}

Transaction::~Transaction() {
  // Dropping an uncommitted transaction, as on an early error return, rolls it back. The result is
  // ignored because a destructor cannot report it.
  if (connection_) (void)connection_->exec("ROLLBACK");
}

Status Transaction::commit() {
  // The pointer is cleared first so the destructor never sends a second ROLLBACK, whether COMMIT
  // succeeds or not.
  Connection* connection = std::exchange(connection_, nullptr);
  auto committed = connection->exec("COMMIT");
  // A failed COMMIT (for example SQLITE_BUSY) leaves the transaction open: roll it back so the
  // connection is not left mid-transaction.
  if (!committed && !sqlite3_get_autocommit(connection->handle()))
    (void)connection->exec("ROLLBACK");
  return committed;
}

std::string placeholders(int first, std::size_t count) {
  std::string list;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) list += ',';
    // For example, first 3 and count 2 give "?3,?4"; a count of 0 gives an empty string.
    list += '?' + std::to_string(first + static_cast<int>(i));
  }
  return list;
}

void bind_ids(Statement& statement, int first, const std::vector<std::int64_t>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The indexes match the list from placeholders(first, values.size()).
    statement.bind(first + static_cast<int>(i), values[i]);
  }
}

}  // namespace murmel::db
