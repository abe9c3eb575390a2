// The scan store on real SQLite files in a temporary home.
#include "records/storage_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "records/sqlite_database.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::TempHome;

// text and integer build the SqlValue alternatives that row matchers compare against; kNull is the
// monostate a NULL column reads as.
SqlValue text(const char* value) {
  return std::string(value);
}
SqlValue integer(int64_t value) {
  return value;
}
const SqlValue kNull = std::monostate{};

// Builds the time point from civil UTC fields. Turning it into a local date is left to the code
// under test.
std::chrono::system_clock::time_point utc(int year, int month, int day, int hour, int minute) {
  using namespace std::chrono;
  return sys_days{std::chrono::year{year} / month / day} + hours{hour} + minutes{minute};
}

class StorageManagerTest : public ::testing::Test {
 protected:
  std::filesystem::path databasePath() const { return home.appDataDirectory() / "kestrune.sqlite"; }

  // A second connection to the store's file, as another process would open it.
  SqliteDatabase& inspector() {
    // Opened on first use, after the store has created the file. EXPECT is used instead of ASSERT
    // because the function must return a reference.
    if (!inspectorConnection) {
      SqliteError error;
      inspectorConnection = SqliteDatabase::open(databasePath(), error);
      EXPECT_TRUE(inspectorConnection) << error.description();
    }
    return *inspectorConnection;
  }

  // gtest evaluates the streamed message only when the expectation fails, so error is dereferenced
  // only when it holds a value.
  std::vector<SqlRow> query(const std::string& sql) {
    std::vector<SqlRow> rows;
    std::optional<SqliteError> error = inspector().execute(sql, {}, &rows);
    EXPECT_FALSE(error) << error->description();
    return rows;
  }

  void execute(const std::string& sql) {
    std::optional<SqliteError> error = inspector().execute(sql);
    ASSERT_FALSE(error) << error->description();
  }

  // count(*) always yields exactly one row, so reading [0][0] as an integer is sound.
  int64_t count(const std::string& table) {
    return std::get<int64_t>(query("SELECT count(*) FROM " + table)[0][0]);
  }

  TempHome home;
  std::unique_ptr<SqliteDatabase> inspectorConnection;
};

TEST_F(StorageManagerTest, FreshDirectoryGetsFileSchemaAndWalMode) {
  // The app data directory must not exist yet, so the store has to create it.
  ASSERT_FALSE(std::filesystem::exists(home.appDataDirectory()));
  StorageManager store;
  EXPECT_EQ(store.databasePath(), databasePath());
  ASSERT_TRUE(std::filesystem::is_regular_file(databasePath()));
  store.recordScan("tls-proxy", "api.openai.com", false, 0, {}, std::nullopt, 1);
  store.flush();
  // After flush the -wal file exists, which shows the write went through WAL mode.
  EXPECT_TRUE(std::filesystem::exists(databasePath().string() + "-wal"));

  EXPECT_THAT(query("PRAGMA journal_mode"), ElementsAre(ElementsAre(text("wal"))));
  EXPECT_THAT(query("SELECT identifier FROM schema_migrations"),
              ElementsAre(ElementsAre(text("v1"))));
  // name, type, not null, default, primary key
  EXPECT_THAT(
      query("SELECT name, type, \"notnull\", dflt_value, pk "
            "FROM pragma_table_info('schema_migrations')"),
      ElementsAre(ElementsAre(text("identifier"), text("TEXT"), integer(1), kNull, integer(1))));
  // ElementsAre also checks column order, so a reordered table definition fails here.
  EXPECT_THAT(
      query("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('scan_logs')"),
      ElementsAre(
          ElementsAre(text("id"), text("INTEGER"), integer(0), kNull, integer(1)),
          ElementsAre(text("timestamp"), text("TEXT"), integer(1), text("datetime('now')"),
                      integer(0)),
          ElementsAre(text("source"), text("TEXT"), integer(1), kNull, integer(0)),
          ElementsAre(text("targetHost"), text("TEXT"), integer(0), kNull, integer(0)),
          ElementsAre(text("detected"), text("INTEGER"), integer(1), kNull, integer(0)),
          ElementsAre(text("matchCount"), text("INTEGER"), integer(1), text("0"), integer(0)),
          ElementsAre(text("patternIds"), text("TEXT"), integer(0), kNull, integer(0)),
          ElementsAre(text("severity"), text("TEXT"), integer(0), kNull, integer(0)),
          ElementsAre(text("requestSize"), text("INTEGER"), integer(0), kNull, integer(0))));
  EXPECT_THAT(
      query("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('daily_stats')"),
      ElementsAre(
          ElementsAre(text("date"), text("TEXT"), integer(1), kNull, integer(1)),
          ElementsAre(text("requestsScanned"), text("INTEGER"), integer(0), text("0"), integer(0)),
          ElementsAre(text("injectionsBlocked"), text("INTEGER"), integer(0), text("0"),
                      integer(0))));
  // AUTOINCREMENT shows as SQLite's sequence table.
  EXPECT_THAT(query("SELECT name FROM sqlite_master WHERE name = 'sqlite_sequence'"),
              ElementsAre(ElementsAre(text("sqlite_sequence"))));

  // Plain indexes (not unique, no condition) on one column each.
  EXPECT_THAT(query("SELECT il.name, il.\"unique\", il.partial, ii.name "
                    "FROM pragma_index_list('scan_logs') AS il, pragma_index_info(il.name) AS ii "
                    "ORDER BY il.name"),
              ElementsAre(ElementsAre(text("index_scan_logs_on_detected"), integer(0), integer(0),
                                      text("detected")),
                          ElementsAre(text("index_scan_logs_on_timestamp"), integer(0), integer(0),
                                      text("timestamp"))));
}

TEST_F(StorageManagerTest, ReopeningChangesNothing) {
  // The snapshot includes each object's SQL text, so any rewritten definition would show up as a
  // difference.
  auto schema = [&] {
    return query("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name");
  };
  std::vector<SqlRow> before;
  {
    StorageManager store;
    store.recordScan("tls-proxy", "api.openai.com", true, 1, {"Jailbreak persona"}, "high", 7);
    before = schema();
  }
  // Closing the inspector makes the second snapshot come from a fresh connection after the
  // reopening.
  inspectorConnection.reset();
  StorageManager reopened;
  EXPECT_EQ(schema(), before);
  // One migration row, one scan row and one daily row show that reopening added nothing.
  EXPECT_EQ(count("schema_migrations"), 1);
  EXPECT_EQ(count("scan_logs"), 1);
  EXPECT_EQ(count("daily_stats"), 1);
}

TEST_F(StorageManagerTest, BackDatedRowsArePrunedAtTheNextOpeningOnly) {
  auto store = std::make_unique<StorageManager>();
  // The back-dated scan rows sit at 31 and 29 days, so the cutoff falls between them.
  execute(
      "INSERT INTO scan_logs (timestamp, source, targetHost, detected) VALUES "
      "(datetime('now', '-31 days'), 'tls-proxy', 'old', 0), "
      "(datetime('now', '-29 days'), 'tls-proxy', 'recent', 0)");
  // The daily rows sit at 366 and 364 days, on either side of the daily cutoff.
  execute(
      "INSERT INTO daily_stats (date, requestsScanned, injectionsBlocked) VALUES "
      "(date('now', '-366 days'), 5, 1), (date('now', '-364 days'), 4, 0)");

  store->recordScan("tls-proxy", "today", false, 0, {}, std::nullopt, 1);
  store->flush();
  // A flushed write still leaves three rows in each table, so pruning happens only when the store
  // opens.
  EXPECT_EQ(count("scan_logs"), 3) << "writing does not prune";
  EXPECT_EQ(count("daily_stats"), 3);

  // The first store is destroyed before reopening, so only one StorageManager has the file open.
  store.reset();
  StorageManager reopened;
  EXPECT_THAT(query("SELECT targetHost FROM scan_logs ORDER BY id"),
              ElementsAre(ElementsAre(text("recent")), ElementsAre(text("today"))));
  // Ordered by date, the surviving rows are the 364-day-old row (4) and today's row (1, from the
  // scan above).
  EXPECT_THAT(query("SELECT requestsScanned FROM daily_stats ORDER BY date"),
              ElementsAre(ElementsAre(integer(4)), ElementsAre(integer(1))));
}

TEST_F(StorageManagerTest, RecordsRowsAndUpsertsTheDay) {
  // With TZ set to UTC, the fixed clock's local date equals its UTC date.
  ScopedEnv zone("TZ", "UTC");
  StorageManager store;
  store.setClock([] { return utc(2025, 3, 1, 17, 4); });
  store.recordScan("tls-proxy", "api.openai.com", false, 0, {}, std::nullopt, 512);
  store.recordScan("tls-proxy", "", true, 3,
                   {"System prompt override", "say \"hi\"", "a/b \xc3\xa9"}, "high", 2048);
  store.flush();

  // injectionsBlocked grows by matchCount, not by one per detected scan: 0 + 3 = 3.
  EXPECT_THAT(query("SELECT date, requestsScanned, injectionsBlocked FROM daily_stats"),
              ElementsAre(ElementsAre(text("2025-03-01"), integer(2), integer(3))));
  // An empty host is stored as "", not NULL. An empty pattern list is stored as "[]", and a
  // missing severity as NULL.
  EXPECT_THAT(
      query("SELECT source, targetHost, detected, matchCount, patternIds, severity, requestSize "
            "FROM scan_logs ORDER BY id"),
      ElementsAre(ElementsAre(text("tls-proxy"), text("api.openai.com"), integer(0), integer(0),
                              text("[]"), kNull, integer(512)),
                  ElementsAre(text("tls-proxy"), text(""), integer(1), integer(3),
                              text(R"(["System prompt override","say \"hi\"","a\/b )"
                                   "\xc3\xa9\"]"),
                              text("high"), integer(2048))));
  // timestamp comes from the column default, so only its format is checked, not the fixed clock's
  // value.
  for (const SqlRow& row : query("SELECT timestamp FROM scan_logs")) {
    EXPECT_THAT(std::get<std::string>(row[0]),
                MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"))
        << "SQLite's own UTC time, not the program's clock";
  }
}

// In POSIX TZ strings the offset sign is inverted. At 12:30 UTC, "<+14>-14" is 02:30 the next day;
// at 05:00 UTC, "<-10>10" is 19:00 the day before.
TEST_F(StorageManagerTest, DayKeyIsTheLocalDate) {
  struct Case {
    const char* zone;
    std::chrono::system_clock::time_point time;
    const char* day;
  } cases[] = {
      {"UTC", utc(2025, 3, 1, 12, 30), "2025-03-01"},
      {"<+14>-14", utc(2025, 3, 1, 12, 30), "2025-03-02"},  // UTC+14: already the next day
      {"<-10>10", utc(2025, 3, 1, 5, 0), "2025-02-28"},     // UTC-10: still the day before
  };
  StorageManager store;
  for (const Case& c : cases) {
    ScopedEnv zone("TZ", c.zone);
    EXPECT_EQ(StorageManager::dateFormatter(c.time), c.day) << c.zone;
    // The zone and the captured case both end with each iteration, before flush, so each scan has
    // to take its day while they are still in force.
    store.setClock([&] { return c.time; });
    store.recordScan("tls-proxy", c.zone, false, 0, {}, std::nullopt, 0);
  }
  store.flush();
  EXPECT_THAT(query("SELECT date FROM daily_stats ORDER BY date"),
              ElementsAre(ElementsAre(text("2025-02-28")), ElementsAre(text("2025-03-01")),
                          ElementsAre(text("2025-03-02"))));
}

TEST_F(StorageManagerTest, FailingDailyStatementRollsBackTheWholeScan) {
  StorageManager store;
  store.recordScan("tls-proxy", "first", false, 0, {}, std::nullopt, 1);
  store.flush();
  // The trigger makes every insert into daily_stats fail, which also has to undo the matching
  // scan_logs row.
  execute(
      "CREATE TRIGGER refuse_daily_stats BEFORE INSERT ON daily_stats "
      "BEGIN SELECT RAISE(ABORT, 'daily_stats refused by test'); END");

  ::testing::internal::CaptureStdout();
  store.recordScan("tls-proxy", "second", true, 3, {"Jailbreak persona"}, "high", 2);
  store.flush();
  std::string output = ::testing::internal::GetCapturedStdout();

  // Write errors go to stdout as one line with this prefix and SQLite's message.
  EXPECT_THAT(output, StartsWith("[kestrune-storage] Write error: "));
  EXPECT_THAT(output, HasSubstr("daily_stats refused by test"));
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
  // Only the first scan's rows remain, with its daily counts of 1 scan and 0 injections.
  EXPECT_THAT(query("SELECT targetHost FROM scan_logs"), ElementsAre(ElementsAre(text("first"))));
  EXPECT_THAT(query("SELECT requestsScanned, injectionsBlocked FROM daily_stats"),
              ElementsAre(ElementsAre(integer(1), integer(0))));

  execute("DROP TRIGGER refuse_daily_stats");
  // Once the trigger is dropped, the next scan lands: 1 + 1 = 2 scans and 0 + 2 = 2 injections.
  store.recordScan("tls-proxy", "third", true, 2, {}, "high", 3);
  store.flush();
  EXPECT_EQ(count("scan_logs"), 2) << "the next call tries again";
  EXPECT_THAT(query("SELECT requestsScanned, injectionsBlocked FROM daily_stats"),
              ElementsAre(ElementsAre(integer(2), integer(2))));
}

TEST_F(StorageManagerTest, ConcurrentWritersAreSerialised) {
  StorageManager store;
  std::vector<std::thread> writers;
  ::testing::internal::CaptureStdout();
  // Four threads with 25 scans each make 100 scans of matchCount 1. Empty stdout means no write
  // failed while they contended.
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&store] {
      for (int i = 0; i < 25; ++i) {
        store.recordScan("tls-proxy", "api.openai.com", true, 1, {"x"}, "high", i);
      }
    });
  }
  for (std::thread& writer : writers)
    writer.join();
  store.flush();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(count("scan_logs"), 100);
  EXPECT_THAT(query("SELECT sum(requestsScanned), sum(injectionsBlocked) FROM daily_stats"),
              ElementsAre(ElementsAre(integer(100), integer(100))));
}

// Scans are written in batches; a scan that fails takes nothing else with it, and the
// destructor writes what is still pending.
TEST_F(StorageManagerTest, BatchedScansLandWholeAndAllByTheEnd) {
  auto store = std::make_unique<StorageManager>();
  // Only the scan with matchCount 7 is refused, so in a batch of three just that one must be lost.
  execute(
      "CREATE TRIGGER refuse_bad BEFORE INSERT ON scan_logs WHEN NEW.matchCount = 7 "
      "BEGIN SELECT RAISE(ABORT, 'seven refused by test'); END");
  ::testing::internal::CaptureStdout();
  store->recordScan("tls-proxy", "good-1", false, 0, {}, std::nullopt, 1);
  store->recordScan("tls-proxy", "bad", true, 7, {"x"}, "high", 2);
  store->recordScan("tls-proxy", "good-2", true, 2, {"y"}, "high", 3);
  store->flush();
  std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(output, StartsWith("[kestrune-storage] Write error: "));
  EXPECT_THAT(output, HasSubstr("seven refused by test"));
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
  EXPECT_THAT(query("SELECT targetHost FROM scan_logs ORDER BY id"),
              ElementsAre(ElementsAre(text("good-1")), ElementsAre(text("good-2"))));
  // The refused scan is missing from daily_stats too: 2 scans, and injections of 0 + 2 = 2.
  EXPECT_THAT(query("SELECT requestsScanned, injectionsBlocked FROM daily_stats"),
              ElementsAre(ElementsAre(integer(2), integer(2))));

  // Two full batches plus 5 scans leave a partial batch that only the destructor can write.
  const int more = static_cast<int>(StorageManager::kMaxBatch) * 2 + 5;
  for (int i = 0; i < more; ++i) {
    store->recordScan("tls-proxy", "later", false, 0, {}, std::nullopt, i);
  }
  store.reset();  // no flush: the destructor writes them
  EXPECT_EQ(count("scan_logs"), 2 + more);
  // requestSize runs from 0 to more - 1, so the sum is more * (more - 1) / 2; with 5 scans it
  // would be 0+1+2+3+4 = 10.
  EXPECT_THAT(query("SELECT sum(requestSize) FROM scan_logs WHERE targetHost = 'later'"),
              ElementsAre(ElementsAre(integer(int64_t{more} * (more - 1) / 2))));
}

// Another connection holding the write lock for a while (a second process, a viewer) delays
// the rows, and loses none.
TEST_F(StorageManagerTest, ALockedStoreKeepsEveryRow) {
  StorageManager store;
  // The inspector holds the write lock for about 1.5 s, until the thread below commits.
  execute("BEGIN EXCLUSIVE TRANSACTION");
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 4; ++i) {
    store.recordScan("tls-proxy", "api.openai.com", false, 0, {}, std::nullopt, i);
  }
  std::thread holder([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    execute("COMMIT TRANSACTION");
  });
  // flush has to wait out the lock rather than report a write error, since stdout must stay empty.
  store.flush();
  holder.join();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(count("scan_logs"), 4);
  EXPECT_THAT(query("SELECT requestsScanned FROM daily_stats"),
              ElementsAre(ElementsAre(integer(4))));
}

// The store is the user's alone, whatever the umask, and an older file open to others is
// closed to them at the next opening.
TEST_F(StorageManagerTest, StoreFileIsPrivate) {
  // The mode keeps the permission bits, including setuid, setgid and sticky. A failed stat gives
  // 0, which fails the comparison.
  auto mode = [](const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
  };
  {
    StorageManager store;
    store.recordScan("tls-proxy", "api.openai.com", false, 0, {}, std::nullopt, 1);
    store.flush();
    EXPECT_EQ(mode(databasePath()), 0600u);
    EXPECT_EQ(mode(databasePath().string() + "-wal"), 0600u);
  }
  ::chmod(databasePath().c_str(), 0644);
  StorageManager reopened;
  EXPECT_EQ(mode(databasePath()), 0600u);
}

TEST_F(StorageManagerTest, ConstructorThrowsTheMatchingError) {
  // Only a StorageError is caught; any other exception escapes and fails the test.
  auto kindOfFailure = [](const std::function<void()>& open) -> std::optional<StorageError> {
    try {
      open();
    } catch (const StorageError& error) {
      EXPECT_FALSE(error.message.empty());
      return error;
    }
    return std::nullopt;
  };

  {
    // A relative HOME with XDG_DATA_HOME cleared leaves no usable data directory.
    ScopedEnv relativeHome("HOME", "relative/home");
    ScopedEnv noDataHome("XDG_DATA_HOME", std::nullopt);
    std::optional<StorageError> error = kindOfFailure([] { StorageManager store; });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, StorageError::Kind::noAppSupportDirectory);
  }
  {
    // The data home is a plain file, so no directory can be created beneath it.
    testing::writeTextFile(home.root() / "plain-file", "x");
    ScopedEnv dataHome("XDG_DATA_HOME", (home.root() / "plain-file").string());
    std::optional<StorageError> error = kindOfFailure([] { StorageManager store; });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, StorageError::Kind::directory);
  }
  {
    std::filesystem::path directory = home.root() / "db-is-a-directory";
    // The database path is itself a directory, so opening fails as a database error.
    std::filesystem::create_directories(directory / "kestrune.sqlite");
    std::optional<StorageError> error = kindOfFailure([&] { StorageManager store(directory); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, StorageError::Kind::database);
  }
  {
    std::filesystem::path directory = home.root() / "not-a-database";
    // 4096 bytes of 'x' where SQLite expects its file header makes SQLite report "file is not a
    // database".
    testing::writeTextFile(directory / "kestrune.sqlite", std::string(4096, 'x'));
    std::optional<StorageError> error = kindOfFailure([&] { StorageManager store(directory); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, StorageError::Kind::database);
    EXPECT_THAT(error->message, HasSubstr("not a database"));
  }
}

}  // namespace
}  // namespace kestrune
