#pragma once
// The only place that touches SQLite's C API. A Connection owns one sqlite3 handle and
// closes it when destroyed; a Statement owns one prepared statement and finalizes it;
// a Transaction rolls back in its destructor unless committed. Errors carry the
// library's own message, which DataError turns into "database non disponibile: …".

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvia::database {

struct SqliteError {
  int code = SQLITE_ERROR;
  std::string message;
};

template <typename T>
using SqlResult = std::expected<T, SqliteError>;

struct SqliteCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};

class Statement;

// One connection, used only by the thread that opened it (opened without a mutex).
class Connection {
 public:
  // Opens read-write, creating the file when missing (mode 0600 whatever the umask; SQLite
  // gives the same mode to the -wal and -shm files it makes beside it), URI names accepted,
  // busy time-out 5000 ms. The connection closes when the object is destroyed.
  [[nodiscard]] static SqlResult<Connection> open(const std::filesystem::path& path);

  // Runs a batch of statements without results.
  [[nodiscard]] SqlResult<void> exec(const std::string& sql);
  [[nodiscard]] SqlResult<Statement> prepare(std::string_view sql);
  [[nodiscard]] std::int64_t last_insert_rowid() const;
  [[nodiscard]] bool in_transaction() const;
  [[nodiscard]] sqlite3* handle() const { return db_.get(); }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  [[nodiscard]] SqliteError error(int code) const;
  std::unique_ptr<sqlite3, SqliteCloser> db_;
};

// A prepared statement. Parameters are 1-based, columns 0-based.
class Statement {
 public:
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, double value);
  Statement& bind_null(int index);
  template <typename T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind_null(index);
  }

  // One step: true when a row is ready, false when the statement is done.
  [[nodiscard]] SqlResult<bool> step();
  // Steps to completion, ignoring rows.
  [[nodiscard]] SqlResult<void> run();
  void reset();

  [[nodiscard]] std::int64_t column_int64(int column) const;
  [[nodiscard]] double column_double(int column) const;
  [[nodiscard]] std::string column_text(int column) const;
  // The column's text without a copy; valid until the next step, reset or finalize.
  [[nodiscard]] std::string_view column_view(int column) const;
  [[nodiscard]] bool column_is_null(int column) const;
  [[nodiscard]] std::optional<std::int64_t> column_optional_int64(int column) const;
  [[nodiscard]] std::optional<std::string> column_optional_text(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, StatementFinalizer> stmt_;
  int bind_error_ = SQLITE_OK;
};

// BEGIN on construction through begin(); ROLLBACK on destruction unless commit() succeeded.
class Transaction {
 public:
  [[nodiscard]] static SqlResult<Transaction> begin(Connection& connection, std::string_view mode = "DEFERRED");
  Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  // Commits; if the commit leaves the connection inside a transaction, rolls it back.
  [[nodiscard]] SqlResult<void> commit();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;
};

// Reads a single integer from a statement without parameters.
[[nodiscard]] SqlResult<std::int64_t> query_int64(Connection& connection, std::string_view sql);

}  // namespace corvia::database
