#ifndef KESTRUNE_RECORDS_STORAGE_MANAGER_H_
#define KESTRUNE_RECORDS_STORAGE_MANAGER_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/sqlite_database.h"

namespace kestrune {

// Why the scan store could not be opened. Thrown by the StorageManager constructors only.
struct StorageError {
  enum class Kind {
    noAppSupportDirectory,  // the user has no usable data directory
    directory,              // the data directory could not be created
    database,               // opening, migrating or pruning the database failed
  };
  Kind kind;
  std::string message;
};

// The persistent scan store: "kestrune.sqlite" in the application data directory, in WAL
// mode, holding one `scan_logs` row per inspected request and one `daily_stats` row of
// running totals per local calendar day. Opening migrates the schema and prunes rows past
// retention (30 days of scans, 365 days of daily rows); nothing is pruned afterwards.
// The store is written, never read back.
class StorageManager {
 public:
  static constexpr const char kDatabaseFileName[] = "kestrune.sqlite";

  // Opens the store in applicationDataDirectory(). Throws StorageError.
  StorageManager();
  // Opens the store in `directory`, created with its parents when missing. Throws
  // StorageError.
  explicit StorageManager(const std::filesystem::path& directory);

  StorageManager(const StorageManager&) = delete;
  StorageManager& operator=(const StorageManager&) = delete;

  // Records one inspected request: its `scan_logs` row and the update of today's
  // `daily_stats` row, in one write transaction. Never throws; when the transaction fails
  // nothing of it remains and one "[kestrune-storage] Write error: ..." line is printed.
  // Safe to call from several threads; writes are executed one after the other.
  void recordScan(const std::string& source, const std::string& targetHost, bool detected,
                  int matchCount, const std::vector<std::string>& patternIds,
                  const std::optional<std::string>& severity, int64_t requestSize);

  const std::filesystem::path& databasePath() const { return filePath; }

  // The clock behind the day key (the system clock by default). Tests only.
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  void setClock(Clock newClock) { clock = std::move(newClock); }

  // The day key of `time`: "yyyy-MM-dd" in the user's current time zone.
  static std::string dateFormatter(std::chrono::system_clock::time_point time);

 private:
  void open(const std::filesystem::path& directory);
  std::optional<SqliteError> migrate();
  std::optional<SqliteError> cleanup();

  std::filesystem::path filePath;
  std::unique_ptr<SqliteDatabase> dbPool;  // the one writer connection
  Clock clock;
};

}  // namespace kestrune

#endif  // KESTRUNE_RECORDS_STORAGE_MANAGER_H_
