/*
 * Resolves the user's home and XDG base directories from the environment, falling back to the
 * password database and then to the root directory, and builds the application data directory
 * under the data home, creating it on demand.
 */
#include "platform/app_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace kestrune {
namespace {

std::filesystem::path xdgDirectory(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  // Only an absolute value counts: an empty or relative one, such as "data", falls back to
  // <home>/<fallback>.
  if (value != nullptr && value[0] == '/') {
    return value;
  }
  return homeDirectory() / fallback;
}

}  // namespace

std::filesystem::path homeDirectory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') {
    return home;
  }
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return "/";
}

std::filesystem::path userDataHome() {
  return xdgDirectory("XDG_DATA_HOME", ".local/share");
}

std::filesystem::path userConfigHome() {
  return xdgDirectory("XDG_CONFIG_HOME", ".config");
}

std::filesystem::path userCacheHome() {
  return xdgDirectory("XDG_CACHE_HOME", ".cache");
}

std::filesystem::path applicationDataDirectory() {
  std::filesystem::path directory = userDataHome() / kAppDirectoryName;
  std::error_code ignored;
  std::filesystem::create_directories(directory, ignored);
  return directory;
}

}  // namespace kestrune
