#ifndef KESTRUNE_CONTROLLER_LAUNCH_AT_LOGIN_H_
#define KESTRUNE_CONTROLLER_LAUNCH_AT_LOGIN_H_

#include <filesystem>
#include <string>
#include <vector>

namespace kestrune {

// Launch at login through XDG autostart: the entry
// $XDG_CONFIG_HOME/autostart/kestrune.desktop is written to register and removed to
// unregister.

// Where the entry lives (computed at every call).
std::filesystem::path autostartEntryPath();

// The command the entry starts: the running executable (its real path), followed by
// "serve" when it is the `kestrune` command line.
std::vector<std::string> loginItemCommand();

// The Exec value for `command` (program first): each argument in double quotes with
// '"', '`', '$' and '\' escaped and '%' doubled, then the whole escaped as a desktop-entry
// string value (backslash, tab, newline and carriage return escaped), which desktop
// environments undo before they split the Exec key into arguments.
std::string desktopEntryExec(const std::vector<std::string>& command);

// The whole desktop entry that starts `command`.
std::string autostartEntry(const std::vector<std::string>& command);

// Writes the entry for `command` (atomically, creating the directory) when `enabled`,
// removes it otherwise (a missing entry is fine). False, with `error` set when given,
// when that failed.
bool setAutostartEntry(bool enabled, const std::vector<std::string>& command,
                       std::string* error = nullptr);

}  // namespace kestrune

#endif  // KESTRUNE_CONTROLLER_LAUNCH_AT_LOGIN_H_
