#ifndef KESTRUNE_RECORDS_DAILY_TOTALS_H_
#define KESTRUNE_RECORDS_DAILY_TOTALS_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrune {

// One day's running totals from the scan store's `daily_stats` table.
struct DailyTotals {
  int64_t requestsScanned = 0;
  int64_t injectionsBlocked = 0;
};

// Reads the `daily_stats` row of `day` ("yyyy-MM-dd", see StorageManager::dateFormatter)
// from the scan database at `databasePath`, which is neither created nor migrated: nothing
// when there is no such file or it cannot be read (`error` then says why, when given); zero
// totals when the day has no row yet. Safe while another process writes the store.
std::optional<DailyTotals> readDailyTotals(const std::filesystem::path& databasePath,
                                           const std::string& day, std::string* error = nullptr);

}  // namespace kestrune

#endif  // KESTRUNE_RECORDS_DAILY_TOTALS_H_
