#ifndef KESTRUNE_RECORDS_STORAGE_MANAGER_H_
#define KESTRUNE_RECORDS_STORAGE_MANAGER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
//
// Scans are written by a thread of the store's own, in batches: one transaction for all the
// scans recorded within kFlushInterval of the first of them (or kMaxBatch of them), each
// scan in a savepoint of its own so that it lands whole or not at all. flush() and the
// destructor write everything recorded before they return; only a crash loses scans, those
// of the last kFlushInterval at most.
class StorageManager {
 public:
  static constexpr const char kDatabaseFileName[] = "kestrune.sqlite";
  static constexpr std::chrono::milliseconds kFlushInterval{100};
  static constexpr size_t kMaxBatch = 512;

  // Opens the store in applicationDataDirectory(). Throws StorageError.
  StorageManager();
  // Opens the store in `directory`, created with its parents when missing. Throws
  // StorageError.
  explicit StorageManager(const std::filesystem::path& directory);

  // Writes every scan recorded so far, then stops the writer.
  ~StorageManager();

  StorageManager(const StorageManager&) = delete;
  StorageManager& operator=(const StorageManager&) = delete;

  // Records one inspected request: its `scan_logs` row and the update of the `daily_stats`
  // row of the day it is recorded on, written together within kFlushInterval. Returns at
  // once and never throws; when the write fails nothing of this scan remains and one
  // "[kestrune-storage] Write error: ..." line is printed. Safe to call from several
  // threads; scans are written in the order recorded.
  void recordScan(const std::string& source, const std::string& targetHost, bool detected,
                  int matchCount, const std::vector<std::string>& patternIds,
                  const std::optional<std::string>& severity, int64_t requestSize);

  // Returns once every scan recorded before the call is written (or has failed).
  void flush();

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

  struct PendingScan {
    std::string source;
    std::string targetHost;
    bool detected;
    int matchCount;
    std::vector<std::string> patternIds;
    std::optional<std::string> severity;
    int64_t requestSize;
    std::string day;  // the day key when it was recorded
  };
  // dateFormatter(), computed once per second and time-zone setting on each thread.
  static std::string dayKey(std::chrono::system_clock::time_point time);
  void runWriter();
  // One transaction for `batch`; the errors of single scans go to `errors`.
  std::optional<SqliteError> writeBatchOnce(const std::vector<PendingScan>& batch,
                                            std::vector<std::string>& errors);
  static constexpr int kLockedAttempts = 3;
  void writeBatch(const std::vector<PendingScan>& batch);
  // The row of one scan, inside the batch's transaction (one statement, so it lands whole
  // or not at all).
  static std::optional<SqliteError> writeScan(SqliteDatabase& db, const PendingScan& scan);

  std::filesystem::path filePath;
  std::unique_ptr<SqliteDatabase> dbPool;  // the one writer connection
  Clock clock;

  std::mutex queueLock;
  std::condition_variable queueChanged;
  std::vector<PendingScan> pending;
  std::chrono::steady_clock::time_point firstPendingAt;
  uint64_t recordedCount = 0;  // scans recorded so far
  uint64_t writtenCount = 0;   // of them, written (or failed)
  uint64_t flushWanted = 0;    // flush() waits for the scans up to here
  bool stopping = false;
  std::thread writer;  // started once the store is open
};

}  // namespace kestrune

#endif  // KESTRUNE_RECORDS_STORAGE_MANAGER_H_
