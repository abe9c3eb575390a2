#ifndef KESTRUNE_APP_SCAN_LOG_EXPORT_H_
#define KESTRUNE_APP_SCAN_LOG_EXPORT_H_

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>

#include "controller/log_entry.h"

namespace kestrune {

// The scan-log export "kestrune.log": the activity list as a text file for the user.
namespace scan_log_export {

inline constexpr const char kFileName[] = "kestrune.log";

// "yyyy-MM-dd HH:mm:ss" in the local time zone, 24-hour clock.
std::string formatTimestamp(std::chrono::system_clock::time_point time);

// The export's text: "KESTRUNE SCAN LOG", "Generated: <now>", 80 '=' and an empty line,
// then one "[<time>] [BLOCKED|OK] <message>" line per entry in list order. Every line
// ends in one line feed.
std::string text(const std::deque<LogEntry>& logs, std::chrono::system_clock::time_point now);

// <application data directory>/"kestrune.log".
std::filesystem::path filePath();

// Writes the export atomically (failures ignored) and returns its path.
std::filesystem::path write(const std::deque<LogEntry>& logs);

// Opens `path` in the user's default application: "/usr/bin/xdg-open <path>", started
// and not waited for. False when it could not be started.
bool openWithDesktop(const std::filesystem::path& path);

}  // namespace scan_log_export
}  // namespace kestrune

#endif  // KESTRUNE_APP_SCAN_LOG_EXPORT_H_
