#ifndef KESTRUNE_PLATFORM_APP_PATHS_H_
#define KESTRUNE_PLATFORM_APP_PATHS_H_

#include <filesystem>

namespace kestrune {

// The name of Kestrune's directory inside the user's data directory.
inline constexpr const char kAppDirectoryName[] = "com.kestrune.Kestrune";

// $XDG_DATA_HOME, or ~/.local/share when it is unset, empty or not absolute.
std::filesystem::path userDataHome();

// $XDG_CONFIG_HOME, or ~/.config when it is unset, empty or not absolute.
std::filesystem::path userConfigHome();

// $XDG_CACHE_HOME, or ~/.cache when it is unset, empty or not absolute.
std::filesystem::path userCacheHome();

// The application data directory (<data home>/com.kestrune.Kestrune). It is created with
// its parents on every call when missing; a failure to create it is ignored, as callers
// find out when they use it.
std::filesystem::path applicationDataDirectory();

// The user's home directory: $HOME, else the password database entry.
std::filesystem::path homeDirectory();

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_APP_PATHS_H_
