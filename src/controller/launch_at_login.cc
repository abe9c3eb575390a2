/*
 * Registers Kestrune to start at login through an XDG autostart desktop entry. loginItemCommand
 * finds the running executable through /proc/self/exe. desktopEntryExec quotes each argument,
 * joins them, and escapes the line as a string value. autostartEntry places that line in a fixed
 * entry, and setAutostartEntry either writes the entry atomically or deletes it.
 */
#include "controller/launch_at_login.h"

#include <system_error>

#include "platform/app_paths.h"
#include "platform/file_util.h"

namespace kestrune {
namespace {

// One argument under the Exec key's quoting rule.
std::string quoteArgument(const std::string& argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    // For example, the argument a"b$c becomes "a\"b\$c".
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      quoted.push_back('\\');
    } else if (c == '%') {
      // A percent sign is doubled: 50% becomes "50%%".
      quoted.push_back('%');
    }
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

// The escapes of a desktop-entry string value (applied after the quoting rule).
std::string escapeStringValue(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '\\':
        escaped += "\\\\";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\t':
        escaped += "\\t";
        break;
      case '\r':
        escaped += "\\r";
        break;
      default:
        escaped.push_back(c);
    }
  }
  return escaped;
}

}  // namespace

std::filesystem::path autostartEntryPath() {
  return userConfigHome() / "autostart" / "kestrune.desktop";
}

std::vector<std::string> loginItemCommand() {
  std::error_code ec;
  // On failure read_symlink sets ec and returns an empty path; the command is then a single empty
  // string, which setAutostartEntry refuses.
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::vector<std::string> command{executable.string()};
  // Only the command-line binary gets "serve"; any other executable is started with no arguments.
  if (executable.filename() == "kestrune") {
    command.push_back("serve");
  }
  return command;
}

std::string desktopEntryExec(const std::vector<std::string>& command) {
  std::string exec;
  for (const std::string& argument : command) {
    if (!exec.empty()) {
      exec.push_back(' ');
    }
    exec += quoteArgument(argument);
  }
  // Backslashes are escaped twice: the argument /a\b becomes "/a\\b" after quoting and then
  // "/a\\\\b" in the value.
  return escapeStringValue(exec);
}

std::string autostartEntry(const std::vector<std::string>& command) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Kestrune\n"
         "Comment=Prompt-injection firewall for AI API traffic\n"
         "Exec=" +
         desktopEntryExec(command) +
         "\n"
         "Icon=kestrune\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool setAutostartEntry(bool enabled, const std::vector<std::string>& command, std::string* error) {
  std::filesystem::path path = autostartEntryPath();
  std::error_code ec;
  if (!enabled) {
    // Removing a file that does not exist is not an error, so disabling twice succeeds.
    std::filesystem::remove(path, ec);
    if (ec && error) {
      *error = "cannot remove " + path.string() + ": " + ec.message();
    }
    return !ec;
  }
  // Catches the empty path loginItemCommand returns when /proc/self/exe cannot be read.
  if (command.empty() || command.front().empty()) {
    if (error) {
      *error = "the running executable's path is unknown";
    }
    return false;
  }
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) {
    if (error) {
      *error = "cannot create " + path.parent_path().string() + ": " + ec.message();
    }
    return false;
  }
  std::string writeError;
  if (!writeFileAtomically(path, autostartEntry(command), 0644, &writeError)) {
    if (error) {
      *error = writeError;
    }
    return false;
  }
  return true;
}

}  // namespace kestrune
