/*
 * Opens an SQLite file read-only, prepares one statement, and steps through it, turning each row
 * into a vector of optional texts. Any failure is reported with gtest's ADD_FAILURE, which marks
 * the test failed but lets it continue, and the rows read so far are returned.
 */
#include "support/sqlite_rows.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace kestrune::testing {

std::vector<SqliteRow> sqliteRows(const std::filesystem::path& path, const std::string& sql) {
  std::vector<SqliteRow> rows;
  sqlite3* db = nullptr;
  // sqlite3_open_v2 can hand back a handle even when it fails, so the handle is closed on that
  // path too; sqlite3_close accepts a null pointer.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path << ": " << (db ? sqlite3_errmsg(db) : "?");
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  int step;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    SqliteRow row;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      // sqlite3_column_text turns numbers into text, so integer 42 becomes "42"; a NULL column
      // yields nullptr, which becomes nullopt.
      const unsigned char* text = sqlite3_column_text(statement, i);
      row.push_back(text ? std::optional<std::string>(reinterpret_cast<const char*>(text))
                         : std::nullopt);
    }
    rows.push_back(std::move(row));
  }
  // A step error after some rows leaves those rows in the result and also fails the test.
  if (step != SQLITE_DONE) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

}  // namespace kestrune::testing
