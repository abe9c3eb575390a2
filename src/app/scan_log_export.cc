/*
 * Turns the activity list into a plain-text report, writes it into the application data directory
 * and hands it to the desktop opener. write() builds the text with the current time through
 * text(), which stamps the header and each entry with formatTimestamp(); filePath() fixes where
 * the file lands.
 */
#include "app/scan_log_export.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <ctime>

#include "platform/app_paths.h"
#include "platform/file_util.h"

namespace kestrune::scan_log_export {

std::string formatTimestamp(std::chrono::system_clock::time_point time) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[32];
  // Using strftime's returned count keeps the terminating null out of the string.
  size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buffer, length);
}

std::string text(const std::deque<LogEntry>& logs, std::chrono::system_clock::time_point now) {
  std::string out = "KESTRUNE SCAN LOG\n";
  out += "Generated: " + formatTimestamp(now) + "\n";
  out += std::string(80, '=') + "\n\n";
  for (const LogEntry& entry : logs) {
    out += "[" + formatTimestamp(entry.timestamp) + "] [" + (entry.blocked ? "BLOCKED" : "OK") +
           "] " + entry.message + "\n";
  }
  return out;
}

std::filesystem::path filePath() {
  return applicationDataDirectory() / kFileName;
}

std::filesystem::path write(const std::deque<LogEntry>& logs) {
  std::filesystem::path path = filePath();
  // Mode 0600 leaves the report readable and writable by its owner only.
  writeFileAtomically(path, text(logs, std::chrono::system_clock::now()), 0600);
  return path;
}

bool openWithDesktop(const std::filesystem::path& path) {
  return QProcess::startDetached(QStringLiteral("/usr/bin/xdg-open"),
                                 QStringList{QString::fromStdString(path.string())});
}

}  // namespace kestrune::scan_log_export
