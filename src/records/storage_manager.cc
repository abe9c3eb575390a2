#include "records/storage_manager.h"

#include <sqlite3.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <system_error>
#include <utility>

#include "platform/app_paths.h"
#include "platform/console.h"
#include "records/json_text.h"

namespace kestrune {
namespace {

// The bookkeeping table of applied migrations.
constexpr const char kCreateMigrationTable[] =
    "CREATE TABLE IF NOT EXISTS schema_migrations (identifier TEXT NOT NULL PRIMARY KEY)";
constexpr const char kFindMigration[] = "SELECT 1 FROM schema_migrations WHERE identifier = ?";
constexpr const char kRecordMigration[] = "INSERT INTO schema_migrations (identifier) VALUES (?)";

// Migration "v1", in order.
constexpr const char kMigrationV1[] = "v1";
constexpr const char* kMigrationV1Statements[] = {
    "CREATE TABLE scan_logs (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    timestamp TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "    source TEXT NOT NULL,\n"
    "    targetHost TEXT,\n"
    "    detected INTEGER NOT NULL,\n"
    "    matchCount INTEGER NOT NULL DEFAULT 0,\n"
    "    patternIds TEXT,\n"
    "    severity TEXT,\n"
    "    requestSize INTEGER\n"
    ")",
    "CREATE TABLE daily_stats (\n"
    "    date TEXT PRIMARY KEY NOT NULL,\n"
    "    requestsScanned INTEGER DEFAULT 0,\n"
    "    injectionsBlocked INTEGER DEFAULT 0\n"
    ")",
    "CREATE INDEX index_scan_logs_on_timestamp ON scan_logs(timestamp)",
    "CREATE INDEX index_scan_logs_on_detected ON scan_logs(detected)",
};

constexpr const char kPruneScanLogs[] =
    "DELETE FROM scan_logs WHERE timestamp < datetime('now', '-30 days')";
constexpr const char kPruneDailyStats[] =
    "DELETE FROM daily_stats WHERE date < date('now', '-365 days')";

constexpr const char kInsertScan[] =
    "INSERT INTO scan_logs (source, targetHost, detected, matchCount, patternIds, severity, "
    "requestSize)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?)";
// Adds a batch's rows of one day to that day's totals.
constexpr const char kAddDailyStats[] =
    "INSERT INTO daily_stats (date, requestsScanned, injectionsBlocked)\n"
    "VALUES (?, ?, ?)\n"
    "ON CONFLICT(date) DO UPDATE SET\n"
    "    requestsScanned = requestsScanned + excluded.requestsScanned,\n"
    "    injectionsBlocked = injectionsBlocked + excluded.injectionsBlocked";

[[noreturn]] void throwDatabaseError(const SqliteError& error) {
  throw StorageError{StorageError::Kind::database, error.description()};
}

}  // namespace

StorageManager::StorageManager() : clock([] { return std::chrono::system_clock::now(); }) {
  // The data directory lives under the user's data home; a relative one (HOME unusable)
  // means the system gives this user no place for application data.
  if (!userDataHome().is_absolute()) {
    throw StorageError{StorageError::Kind::noAppSupportDirectory,
                       "No application data directory for this user"};
  }
  open(applicationDataDirectory());
}

StorageManager::StorageManager(const std::filesystem::path& directory)
    : clock([] { return std::chrono::system_clock::now(); }) {
  open(directory);
}

void StorageManager::open(const std::filesystem::path& directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (!error && !std::filesystem::is_directory(directory, error) && !error) {
    error = std::make_error_code(std::errc::not_a_directory);
  }
  if (error) {
    throw StorageError{StorageError::Kind::directory,
                       "Cannot create " + directory.string() + ": " + error.message()};
  }

  filePath = directory / kDatabaseFileName;
  SqliteError openError;
  dbPool = SqliteDatabase::open(filePath, openError);
  if (!dbPool) {
    throwDatabaseError(openError);
  }

  std::vector<SqlRow> mode;
  if (std::optional<SqliteError> failure =
          dbPool->execute("PRAGMA journal_mode = WAL", {}, &mode)) {
    throwDatabaseError(*failure);
  }
  if (mode.size() != 1 || mode[0].size() != 1 || mode[0][0] != SqlValue(std::string("wal"))) {
    throw StorageError{StorageError::Kind::database,
                       "Could not switch " + filePath.string() + " to WAL journal mode"};
  }
  if (std::optional<SqliteError> failure = dbPool->execute("PRAGMA synchronous = NORMAL")) {
    throwDatabaseError(*failure);
  }
  if (std::optional<SqliteError> failure = migrate()) {
    throwDatabaseError(*failure);
  }
  if (std::optional<SqliteError> failure = cleanup()) {
    throwDatabaseError(*failure);
  }
  writer = std::thread([this] { runWriter(); });
}

StorageManager::~StorageManager() {
  {
    std::lock_guard guard(queueLock);
    stopping = true;
  }
  queueChanged.notify_all();
  if (writer.joinable()) {
    writer.join();
  }
}

std::optional<SqliteError> StorageManager::migrate() {
  return dbPool->writeTransaction([](SqliteDatabase& db) -> std::optional<SqliteError> {
    if (std::optional<SqliteError> error = db.execute(kCreateMigrationTable)) {
      return error;
    }
    std::vector<SqlRow> applied;
    if (std::optional<SqliteError> error =
            db.execute(kFindMigration, {std::string(kMigrationV1)}, &applied)) {
      return error;
    }
    if (!applied.empty()) {
      return std::nullopt;
    }
    for (const char* statement : kMigrationV1Statements) {
      if (std::optional<SqliteError> error = db.execute(statement)) {
        return error;
      }
    }
    return db.execute(kRecordMigration, {std::string(kMigrationV1)});
  });
}

std::optional<SqliteError> StorageManager::cleanup() {
  return dbPool->writeTransaction([](SqliteDatabase& db) -> std::optional<SqliteError> {
    if (std::optional<SqliteError> error = db.execute(kPruneScanLogs)) {
      return error;
    }
    return db.execute(kPruneDailyStats);
  });
}

std::string StorageManager::dateFormatter(std::chrono::system_clock::time_point time) {
  // Re-read the time zone each time, so a change of TZ or /etc/localtime is followed.
  tzset();
  std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm parts{};
  localtime_r(&seconds, &parts);
  char text[32];
  size_t length = std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
  return std::string(text, length);
}

std::string StorageManager::dayKey(std::chrono::system_clock::time_point time) {
  // The day changes at most once a second: the key of the last second asked for on this
  // thread is reused while the time zone setting (TZ) stays the same.
  struct Last {
    bool set = false;
    int64_t second = 0;
    std::string zone;
    std::string key;
  };
  thread_local Last last;
  const char* zone = std::getenv("TZ");
  std::string zoneText = zone != nullptr ? std::string("=") + zone : std::string();
  int64_t second = std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
  if (!last.set || last.second != second || last.zone != zoneText) {
    last.set = true;
    last.second = second;
    last.zone = std::move(zoneText);
    last.key = dateFormatter(time);
  }
  return last.key;
}

void StorageManager::recordScan(const std::string& source, const std::string& targetHost,
                                bool detected, int matchCount,
                                const std::vector<std::string>& patternIds,
                                const std::optional<std::string>& severity, int64_t requestSize) {
  PendingScan scan{source,     targetHost, detected,    matchCount,
                   patternIds, severity,   requestSize, dayKey(clock())};
  {
    std::lock_guard guard(queueLock);
    if (pending.empty()) {
      firstPendingAt = std::chrono::steady_clock::now();
    }
    pending.push_back(std::move(scan));
    ++recordedCount;
    if (pending.size() < kMaxBatch && pending.size() > 1) {
      return;  // the writer is already waiting for this batch to fill or age
    }
  }
  queueChanged.notify_all();
}

void StorageManager::flush() {
  std::unique_lock guard(queueLock);
  uint64_t target = recordedCount;
  flushWanted = std::max(flushWanted, target);
  queueChanged.notify_all();
  queueChanged.wait(guard, [&] { return writtenCount >= target || !writer.joinable(); });
}

void StorageManager::runWriter() {
  std::unique_lock guard(queueLock);
  std::vector<PendingScan> batch;
  while (true) {
    queueChanged.wait(guard, [&] { return stopping || !pending.empty(); });
    if (pending.empty()) {
      return;  // stopping, and everything written
    }
    // Let the batch gather until it is old enough or full, unless somebody waits for it.
    queueChanged.wait_until(guard, firstPendingAt + kFlushInterval, [&] {
      return stopping || pending.size() >= kMaxBatch || flushWanted > writtenCount;
    });
    batch.swap(pending);
    uint64_t upTo = recordedCount;
    guard.unlock();
    writeBatch(batch);
    batch.clear();
    guard.lock();
    writtenCount = upTo;
    queueChanged.notify_all();
  }
}

std::optional<SqliteError> StorageManager::writeScan(SqliteDatabase& db, const PendingScan& scan) {
  std::string patternJson;
  try {
    patternJson = encodeJsonText(nlohmann::json(scan.patternIds));
  } catch (const nlohmann::json::exception& error) {
    return SqliteError{0, std::string("Cannot encode pattern names: ") + error.what(), ""};
  }
  SqlValue severityValue = std::monostate{};
  if (scan.severity) {
    severityValue = *scan.severity;
  }
  return db.execute(kInsertScan,
                    {scan.source, scan.targetHost, int64_t{scan.detected ? 1 : 0},
                     int64_t{scan.matchCount}, patternJson, severityValue, scan.requestSize});
}

void StorageManager::writeBatch(const std::vector<PendingScan>& batch) {
  std::vector<std::string> errors;
  std::optional<SqliteError> failure;
  // A lock another connection holds past the busy timeout fails the whole batch before
  // anything is written: the batch is tried again, and reported only when that fails too.
  for (int attempt = 0; attempt < kLockedAttempts; ++attempt) {
    errors.clear();
    failure = writeBatchOnce(batch, errors);
    const int primary = failure ? (failure->code & 0xFF) : 0;
    if (primary != SQLITE_BUSY && primary != SQLITE_LOCKED) {
      break;
    }
  }
  if (failure) {
    // Nothing of the batch was kept: each of its scans failed.
    errors.assign(batch.size(), failure->description());
  }
  for (const std::string& error : errors) {
    printLine("[kestrune-storage] Write error: " + error);
  }
}

std::optional<SqliteError> StorageManager::writeBatchOnce(const std::vector<PendingScan>& batch,
                                                          std::vector<std::string>& errors) {
  return dbPool->writeTransaction([&](SqliteDatabase& db) -> std::optional<SqliteError> {
    // A row that cannot be written is reported and the others kept. The daily totals
    // count the rows kept, once per day of the batch and in the same transaction, so
    // that rows and totals land together.
    std::map<std::string, std::pair<int64_t, int64_t>> totals;  // day: scanned, blocked
    for (const PendingScan& scan : batch) {
      if (std::optional<SqliteError> error = writeScan(db, scan)) {
        if (!db.inTransaction()) {
          return error;  // it took the transaction with it
        }
        errors.push_back(error->description());
        continue;
      }
      std::pair<int64_t, int64_t>& day = totals[scan.day];
      day.first += 1;
      day.second += scan.matchCount;
    }
    for (const auto& [day, counts] : totals) {
      if (std::optional<SqliteError> error =
              db.execute(kAddDailyStats, {day, counts.first, counts.second})) {
        return error;
      }
    }
    return std::nullopt;
  });
}

}  // namespace kestrune
