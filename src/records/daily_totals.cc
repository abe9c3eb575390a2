/*
 * Reads one day's totals from an existing scan database and reports each failure as nullopt with
 * an optional message, never by throwing.
 */
#include "records/daily_totals.h"

#include <system_error>
#include <vector>

#include "records/sqlite_database.h"

namespace kestrune {

std::optional<DailyTotals> readDailyTotals(const std::filesystem::path& databasePath,
                                           const std::string& day, std::string* error) {
  std::error_code ec;
  // Checked first because SqliteDatabase::open creates a missing file. The error_code overload
  // keeps a failed stat from throwing and treats it as no file.
  if (!std::filesystem::is_regular_file(databasePath, ec)) {
    if (error) {
      *error = "no scan database at " + databasePath.string();
    }
    return std::nullopt;
  }
  SqliteError openError;
  std::unique_ptr<SqliteDatabase> db = SqliteDatabase::open(databasePath, openError);
  if (db == nullptr) {
    if (error) {
      *error = openError.description();
    }
    return std::nullopt;
  }
  std::vector<SqlRow> rows;
  if (std::optional<SqliteError> failure =
          db->execute("SELECT requestsScanned, injectionsBlocked FROM daily_stats WHERE date = ?",
                      {day}, &rows)) {
    if (error) {
      *error = failure->description();
    }
    return std::nullopt;
  }
  DailyTotals totals;
  // Only the first row is read. With no row, or with a column that is not an integer, that total
  // stays 0; a day with no row yet gives {0, 0}.
  if (!rows.empty() && rows[0].size() == 2) {
    if (const int64_t* scanned = std::get_if<int64_t>(&rows[0][0])) {
      totals.requestsScanned = *scanned;
    }
    if (const int64_t* blocked = std::get_if<int64_t>(&rows[0][1])) {
      totals.injectionsBlocked = *blocked;
    }
  }
  return totals;
}

}  // namespace kestrune
