#include "database/sqlite.hpp"

#include <utility>

#include "database/italian_words.hpp"
#include "util/files.hpp"

namespace corvia::database {
namespace {
constexpr int kBusyTimeoutMs = 5000;

// SQLite would create a missing database 0644 less the umask, and gives its -wal, -shm and
// journal files the mode of the database file. Made here first, empty and 0600, the file
// and everything SQLite adds beside it are the person's alone. An existing file is left
// as it is (an older wiki, or one the person shared on purpose). URI names and in-memory
// databases are SQLite's business.
void create_private_database_file(const std::filesystem::path& path) {
  const std::string& name = path.native();
  if (name.empty() || name.starts_with("file:") || name == ":memory:") return;
  // On failure (no folder, no permission) SQLite's open fails too, with its own message.
  (void)files::create_private_file(path);
}
}  // namespace

SqlResult<Connection> Connection::open(const std::filesystem::path& path) {
  create_private_database_file(path);
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Connection connection(raw);  // owns the handle even when opening failed
  if (rc != SQLITE_OK) {
    std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return std::unexpected(SqliteError{rc, std::move(message)});
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  // Every wiki's index has a table cut by this tokenizer: without it nothing could be
  // written to the passages.
  if (const int registered = register_italian_tokenizer(raw); registered != SQLITE_OK) {
    return std::unexpected(SqliteError{registered, "the Italian tokenizer could not be registered"});
  }
  return connection;
}

SqliteError Connection::error(int code) const {
  return SqliteError{code, db_ ? sqlite3_errmsg(db_.get()) : sqlite3_errstr(code)};
}

SqlResult<void> Connection::exec(const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    SqliteError e{rc, message ? message : sqlite3_errstr(rc)};
    sqlite3_free(message);
    return std::unexpected(std::move(e));
  }
  return {};
}

SqlResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(raw);
    return std::unexpected(error(rc));
  }
  return Statement(db_.get(), raw);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }

Statement& Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_.get(), index, value);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  const int rc = sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind(int index, double value) {
  const int rc = sqlite3_bind_double(stmt_.get(), index, value);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_.get(), index);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

SqlResult<bool> Statement::step() {
  if (bind_error_ != SQLITE_OK) return std::unexpected(SqliteError{bind_error_, sqlite3_errstr(bind_error_)});
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(SqliteError{rc, sqlite3_errmsg(db_)});
}

SqlResult<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_.get());
  sqlite3_clear_bindings(stmt_.get());
  bind_error_ = SQLITE_OK;
}

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_.get(), column); }

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_.get(), column); }

std::string Statement::column_text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  const int size = sqlite3_column_bytes(stmt_.get(), column);
  return text ? std::string(text, static_cast<std::size_t>(size)) : std::string();
}

std::string_view Statement::column_view(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  const int size = sqlite3_column_bytes(stmt_.get(), column);
  return text ? std::string_view(text, static_cast<std::size_t>(size)) : std::string_view();
}

bool Statement::column_is_null(int column) const {
  return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL;
}

std::optional<std::int64_t> Statement::column_optional_int64(int column) const {
  if (column_is_null(column)) return std::nullopt;
  return column_int64(column);
}

std::optional<std::string> Statement::column_optional_text(int column) const {
  if (column_is_null(column)) return std::nullopt;
  return column_text(column);
}

SqlResult<Transaction> Transaction::begin(Connection& connection, std::string_view mode) {
  auto begun = connection.exec("BEGIN " + std::string(mode));
  if (!begun) return std::unexpected(begun.error());
  return Transaction(connection);
}

Transaction::~Transaction() {
  if (connection_ && connection_->in_transaction()) {
    (void)connection_->exec("ROLLBACK");
  }
}

SqlResult<void> Transaction::commit() {
  auto committed = connection_->exec("COMMIT");
  if (!committed) {
    // A failed COMMIT may leave the transaction open; the destructor rolls it back.
    return committed;
  }
  if (connection_->in_transaction()) (void)connection_->exec("ROLLBACK");
  connection_ = nullptr;
  return {};
}

SqlResult<std::int64_t> query_int64(Connection& connection, std::string_view sql) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  return *row ? statement->column_int64(0) : 0;
}

}  // namespace corvia::database
