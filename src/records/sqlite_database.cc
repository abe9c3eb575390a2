/*
 * Wraps one SQLite connection behind a recursive lock. execute() forwards to run(), which prepares
 * a statement on first use and caches it by its text, binds the arguments by position, steps the
 * statement to the end and turns each row into SqlValue variants. writeTransaction() holds the
 * same lock around BEGIN, the caller's body and COMMIT or ROLLBACK, and the body's own execute()
 * calls re-enter that lock.
 */
#include "records/sqlite_database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

namespace kestrune {
namespace {

// Finalises a prepared statement on every exit path.
struct StatementCloser {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// Binds one argument according to the variant's alternative, and monostate becomes NULL. Text is
// bound with SQLITE_TRANSIENT so SQLite takes its own copy. Text longer than INT_MAX bytes is
// refused with SQLITE_TOOBIG because SQLite's length parameter is an int.
int bindValue(sqlite3_stmt* statement, int index, const SqlValue& value) {
  if (const auto* integer = std::get_if<int64_t>(&value)) {
    return sqlite3_bind_int64(statement, index, *integer);
  }
  if (const auto* real = std::get_if<double>(&value)) {
    return sqlite3_bind_double(statement, index, *real);
  }
  if (const auto* text = std::get_if<std::string>(&value)) {
    if (text->size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
      return SQLITE_TOOBIG;
    }
    return sqlite3_bind_text(statement, index, text->data(), static_cast<int>(text->size()),
                             SQLITE_TRANSIENT);
  }
  return sqlite3_bind_null(statement, index);
}

// Converts a column by its storage type. The default branch reads TEXT and BLOB alike as raw
// bytes, calling sqlite3_column_text before sqlite3_column_bytes so that the byte count matches
// the converted value.
SqlValue columnValue(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(statement, column));
    case SQLITE_FLOAT:
      return sqlite3_column_double(statement, column);
    case SQLITE_NULL:
      return std::monostate{};
    default: {
      const unsigned char* text = sqlite3_column_text(statement, column);
      int size = sqlite3_column_bytes(statement, column);
      return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
    }
  }
}

}  // namespace

std::string SqliteError::description() const {
  if (code == 0) {
    return message;  // not SQLite's: the message says it all
  }
  std::string text = "SQLite error " + std::to_string(code) + ": " + message;
  if (!statement.empty()) {
    // The statement on one line: each run of white space becomes one space.
    text += " - while executing `";
    // Example: code 1 with statement "SELECT a\n  FROM t" gives "SQLite error 1: <message> - while
    // executing `SELECT a FROM t`".
    bool inSpace = false;
    for (char c : statement) {
      bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
      if (space && !inSpace)
        text += ' ';
      if (!space)
        text += c;
      inSpace = space;
    }
    text += '`';
  }
  return text;
}

std::unique_ptr<SqliteDatabase> SqliteDatabase::open(const std::filesystem::path& path,
                                                     SqliteError& error) {
  // The file (and with it the journal files SQLite derives from it) is the user's alone:
  // created 0600, and an older file opened to others is closed to them.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A failed open here is not reported, and the problem is left for sqlite3_open_v2 to report.
  // O_NOFOLLOW refuses a symbolic link as the last path component.
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  }
  sqlite3* handle = nullptr;
  // SQLITE_OPEN_FULLMUTEX opens the connection in serialised threading mode.
  int code =
      sqlite3_open_v2(path.c_str(), &handle,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (code != SQLITE_OK) {
    error.code = code;
    // sqlite3_open_v2 can return a handle even on failure; that handle then holds the message and
    // still has to be closed. Without a handle, only the code's generic text is available.
    error.message = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(code);
    error.message += " (" + path.string() + ")";
    error.statement.clear();
    sqlite3_close(handle);
    return nullptr;
  }
  // Another connection holding the write lock (a second Kestrune process, a viewer) is
  // waited for rather than failing the write at once.
  sqlite3_busy_timeout(handle, static_cast<int>(kBusyTimeout.count()));
  return std::unique_ptr<SqliteDatabase>(new SqliteDatabase(handle));
}

SqliteDatabase::~SqliteDatabase() {
  // Cached statements are finalised before sqlite3_close_v2 closes the connection.
  for (auto& [sql, statement] : prepared) {
    sqlite3_finalize(statement);
  }
  sqlite3_close_v2(handle);
}

std::optional<SqliteError> SqliteDatabase::errorFor(int code, std::string_view sql) const {
  return SqliteError{code, sqlite3_errmsg(handle), std::string(sql)};
}

std::optional<SqliteError> SqliteDatabase::execute(std::string_view sql,
                                                   std::initializer_list<SqlValue> arguments,
                                                   std::vector<SqlRow>* rows) {
  return run(sql, arguments.begin(), arguments.size(), rows);
}

std::optional<SqliteError> SqliteDatabase::execute(std::string_view sql,
                                                   const std::vector<SqlValue>& arguments,
                                                   std::vector<SqlRow>* rows) {
  return run(sql, arguments.data(), arguments.size(), rows);
}

std::optional<SqliteError> SqliteDatabase::run(std::string_view sql, const SqlValue* arguments,
                                               size_t count, std::vector<SqlRow>* rows) {
  // The lock is recursive so that execute() can run inside writeTransaction(), whose thread
  // already holds it.
  std::lock_guard<std::recursive_mutex> guard(lock);
  // sqlite3_prepare_v2 takes the text length as an int.
  if (sql.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return SqliteError{SQLITE_TOOBIG, "statement too long", ""};
  }
  sqlite3_stmt* statement = nullptr;
  // The transparent hash and equal_to<> let the string_view find an entry without building a
  // std::string.
  if (auto found = prepared.find(sql); found != prepared.end()) {
    statement = found->second;
  } else {
    const char* tail = nullptr;
    int code =
        sqlite3_prepare_v2(handle, sql.data(), static_cast<int>(sql.size()), &statement, &tail);
    // Owns the new statement until it is cached and finalises it on every error return below.
    StatementHandle fresh(statement);
    if (code != SQLITE_OK) {
      return errorFor(code, sql);
    }
    // A text made only of whitespace or comments prepares to no statement at all.
    if (statement == nullptr) {
      return SqliteError{SQLITE_MISUSE, "empty statement", std::string(sql)};
    }
    // One statement per call: trailing text other than whitespace would be silently ignored.
    for (const char* p = tail; p != nullptr && p < sql.data() + sql.size(); ++p) {
      if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';') {
        return SqliteError{SQLITE_MISUSE, "more than one statement", std::string(sql)};
      }
    }
    // release() hands ownership to the cache, and the destructor finalises it from there.
    prepared.emplace(std::string(sql), fresh.release());
  }
  // Ready for the next use whichever way this one ends.
  struct Reset {
    sqlite3_stmt* statement;
    // Runs on each return below, including the argument-count error, so a cached statement never
    // carries old bindings or a half-stepped state into its next use.
    ~Reset() {
      sqlite3_reset(statement);
      sqlite3_clear_bindings(statement);
    }
  } reset{statement};
  int code = SQLITE_OK;
  // An unbound parameter would silently be NULL, so the counts must match exactly; "... WHERE date
  // = ?" needs exactly one argument.
  if (static_cast<int>(count) != sqlite3_bind_parameter_count(statement)) {
    return SqliteError{SQLITE_RANGE, "wrong number of arguments", std::string(sql)};
  }
  for (size_t i = 0; i < count; ++i) {
    // SQLite numbers its parameters from 1.
    code = bindValue(statement, static_cast<int>(i) + 1, arguments[i]);
    if (code != SQLITE_OK) {
      return errorFor(code, sql);
    }
  }
  while (true) {
    code = sqlite3_step(statement);
    if (code == SQLITE_DONE) {
      return std::nullopt;
    }
    // Rows already appended stay in `rows` when a later step fails.
    if (code != SQLITE_ROW) {
      return errorFor(code, sql);
    }
    if (rows != nullptr) {
      SqlRow row;
      int columns = sqlite3_column_count(statement);
      row.reserve(static_cast<size_t>(columns));
      for (int c = 0; c < columns; ++c) {
        row.push_back(columnValue(statement, c));
      }
      rows->push_back(std::move(row));
    }
  }
}

bool SqliteDatabase::inTransaction() const {
  // Autocommit is off exactly while a transaction is open.
  return sqlite3_get_autocommit(handle) == 0;
}

std::optional<SqliteError> SqliteDatabase::writeTransaction(
    const std::function<std::optional<SqliteError>(SqliteDatabase&)>& body) {
  // Held until the end, so no other thread's statement can land inside this transaction.
  std::lock_guard<std::recursive_mutex> guard(lock);
  // When BEGIN fails, for example with SQLITE_BUSY after the busy timeout, nothing is open, and
  // nothing is rolled back.
  if (std::optional<SqliteError> error = execute("BEGIN IMMEDIATE TRANSACTION")) {
    return error;
  }
  std::optional<SqliteError> error = body(*this);
  if (!error) {
    error = execute("COMMIT TRANSACTION");
  }
  // The rollback's own result is discarded; the error from the body or from COMMIT is what gets
  // returned.
  if (error && sqlite3_get_autocommit(handle) == 0) {
    // SQLite may already have rolled back by itself (e.g. after SQLITE_FULL); only an open
    // transaction is rolled back here.
    execute("ROLLBACK TRANSACTION");
  }
  return error;
}

}  // namespace kestrune
