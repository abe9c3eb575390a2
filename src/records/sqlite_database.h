#ifndef KESTRUNE_RECORDS_SQLITE_DATABASE_H_
#define KESTRUNE_RECORDS_SQLITE_DATABASE_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kestrune {

// One SQLite value: NULL (monostate), integer, real or text.
using SqlValue = std::variant<std::monostate, int64_t, double, std::string>;
using SqlRow = std::vector<SqlValue>;

// What SQLite reported: its result code and message, plus the statement that failed.
struct SqliteError {
  int code = 0;  // 0 for a failure of the caller's own, told by `message` alone
  std::string message;
  std::string statement;  // empty when the error is not tied to one statement

  // One line: "SQLite error <code>: <message>", followed by " - while executing
  // `<statement>`" (white space collapsed) when a statement failed.
  std::string description() const;
};

// One SQLite connection, owned for its whole life and closed at destruction. Every value
// reaches SQL through bound parameters; statement texts are constants of the caller, and
// each is prepared once and kept for reuse. All calls are serialised by a lock of the
// connection's own, so several threads may share it; a transaction holds that lock from
// BEGIN to COMMIT. Errors are returned, never thrown.
class SqliteDatabase {
 public:
  // How long a statement waits for another connection's lock before it fails with
  // SQLITE_BUSY.
  static constexpr std::chrono::milliseconds kBusyTimeout{5000};

  // Opens (and creates when missing, mode 0600) the database file at `path`, making an
  // existing one 0600 too. Nothing on failure, with `error` describing it.
  static std::unique_ptr<SqliteDatabase> open(const std::filesystem::path& path,
                                              SqliteError& error);

  ~SqliteDatabase();
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  // Runs one statement with `arguments` bound to its parameters in order; the rows it
  // yields are appended to `rows` when given.
  std::optional<SqliteError> execute(std::string_view sql,
                                     std::initializer_list<SqlValue> arguments = {},
                                     std::vector<SqlRow>* rows = nullptr);
  std::optional<SqliteError> execute(std::string_view sql, const std::vector<SqlValue>& arguments,
                                     std::vector<SqlRow>* rows = nullptr);

  // Runs `body` inside BEGIN IMMEDIATE ... COMMIT (the write lock is taken at the start).
  // When `body` returns an error, or COMMIT fails, everything is rolled back and that
  // error returned.
  std::optional<SqliteError> writeTransaction(
      const std::function<std::optional<SqliteError>(SqliteDatabase&)>& body);

  // Whether a transaction is open. A failed statement usually undoes only itself; some
  // failures (SQLITE_FULL, an I/O error) roll the whole transaction back.
  bool inTransaction() const;

 private:
  explicit SqliteDatabase(sqlite3* handle) : handle(handle) {}

  std::optional<SqliteError> run(std::string_view sql, const SqlValue* arguments, size_t count,
                                 std::vector<SqlRow>* rows);
  std::optional<SqliteError> errorFor(int code, std::string_view sql) const;

  sqlite3* handle;
  std::recursive_mutex lock;
  // Prepared statements by their text, finalised before the connection closes.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> prepared;
};

}  // namespace kestrune

#endif  // KESTRUNE_RECORDS_SQLITE_DATABASE_H_
