#ifndef KESTRUNE_TESTS_SUPPORT_SQLITE_ROWS_H_
#define KESTRUNE_TESTS_SUPPORT_SQLITE_ROWS_H_

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::testing {

// One result row: each column as text, nothing for NULL.
using SqliteRow = std::vector<std::optional<std::string>>;

// Runs `sql` on the database file at `path`, opened read-only. Fails the current test
// (and returns no rows) when the database cannot be opened or the statement fails.
std::vector<SqliteRow> sqliteRows(const std::filesystem::path& path, const std::string& sql);

}  // namespace kestrune::testing

#endif  // KESTRUNE_TESTS_SUPPORT_SQLITE_ROWS_H_
