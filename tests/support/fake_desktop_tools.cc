/*
 * Writes small shell scripts that stand in for gsettings, kreadconfig5 and kwriteconfig5 into one
 * directory and lets the test seed and inspect what they keep. Each script first appends its call
 * to calls.log in its own directory, then reads or writes one state file per key, named
 * gnome-<key> or kde-<key>. The C++ accessors read and write those same files, so a value set here
 * is what the script prints, and the reverse. Tools for a desktop that is absent get "no-" paths
 * that are never created, so running them fails.
 */
#include "support/fake_desktop_tools.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/temp_home.h"

namespace kestrune::testing {
namespace {

// Sets `dir` to the script's own directory for the body that follows, and logs the tool name with
// its arguments joined by single spaces, such as "gsettings get org.gnome.system.proxy mode";
// arguments that contain spaces are not quoted.
constexpr const char kLogCall[] =
    "dir=$(dirname \"$0\")\n"
    "line=$(basename \"$0\")\n"
    "for a in \"$@\"; do line=\"$line $a\"; done\n"
    "printf '%s\\n' \"$line\" >> \"$dir/calls.log\"\n";

// Takes $1 as the operation, $2 as the schema, $3 as the key and $4 as the value, and accepts only
// the org.gnome.system.proxy schema. "set ... mode manual" stores 'manual', while a value that
// already starts with a quote is stored as given.
constexpr const char kGsettings[] =
    "[ \"$2\" = org.gnome.system.proxy ] || exit 1\n"
    "state=\"$dir/gnome-$3\"\n"
    "case \"$1\" in\n"
    "  get)\n"
    "    if [ -f \"$state\" ]; then cat \"$state\";\n"
    "    elif [ \"$3\" = mode ]; then printf \"'none'\"; else printf \"''\"; fi\n"
    "    echo ;;\n"
    "  set)\n"
    "    [ -f \"$dir/gnome-keeps-nothing\" ] && exit 0\n"
    "    value=$4\n"
    "    case \"$value\" in \\'*) ;; *) value=\"'$value'\" ;; esac\n"
    "    printf '%s' \"$value\" > \"$state\" ;;\n"
    "  *) exit 1 ;;\n"
    "esac\n";

// kreadconfig5 --file kioslaverc --group "Proxy Settings" --key KEY
constexpr const char kKreadconfig[] =
    "[ \"$2\" = kioslaverc ] && [ \"$4\" = 'Proxy Settings' ] || exit 1\n"
    "state=\"$dir/kde-$6\"\n"
    "[ -f \"$state\" ] && cat \"$state\"\n"
    "echo\n";

// kwriteconfig5 --file kioslaverc --group "Proxy Settings" --key KEY (-- VALUE | --delete)
constexpr const char kKwriteconfig[] =
    "[ \"$2\" = kioslaverc ] && [ \"$4\" = 'Proxy Settings' ] || exit 1\n"
    "state=\"$dir/kde-$6\"\n"
    "case \"$7\" in\n"
    "  --delete) rm -f \"$state\" ;;\n"
    "  --) printf '%s' \"$8\" > \"$state\" ;;\n"
    "  *) exit 1 ;;\n"
    "esac\n";

// The executable mode is what lets the code under test run the file directly through its #! line.
void writeScript(const std::filesystem::path& path, const std::string& body) {
  writeTextFile(path, std::string("#!/bin/sh\n") + kLogCall + body);
  ::chmod(path.c_str(), 0755);
}

// Returns nullopt when the file cannot be opened, which the accessors treat as a key that was
// never set.
std::optional<std::string> readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

FakeDesktopTools::FakeDesktopTools(const std::filesystem::path& directory, bool gnome, bool kde)
    : directory(directory), gnomePresent(gnome), kdePresent(kde) {
  std::filesystem::create_directories(directory);
  // Only a desktop that is present gets scripts on disk.
  if (gnome) {
    writeScript(directory / "gsettings", kGsettings);
  }
  if (kde) {
    writeScript(directory / "kreadconfig5", kKreadconfig);
    writeScript(directory / "kwriteconfig5", kKwriteconfig);
  }
}

std::string FakeDesktopTools::gsettingsPath() const {
  return (directory / (gnomePresent ? "gsettings" : "no-gsettings")).string();
}

std::vector<std::pair<std::string, std::string>> FakeDesktopTools::kdeConfigTools() const {
  std::string prefix = kdePresent ? "" : "no-";
  return {{(directory / (prefix + "kreadconfig5")).string(),
           (directory / (prefix + "kwriteconfig5")).string()}};
}

// The default matches the script's "get" branch: 'none' for mode and '' for any other key.
std::string FakeDesktopTools::gnome(const std::string& key) const {
  std::optional<std::string> value = readText(directory / ("gnome-" + key));
  return value.value_or(key == "mode" ? "'none'" : "''");
}

// The marker file is what the script's "set" branch checks before storing anything.
void FakeDesktopTools::setGnomeKeepsWrites(bool keeps) {
  if (keeps) {
    std::filesystem::remove(directory / "gnome-keeps-nothing");
  } else {
    writeTextFile(directory / "gnome-keeps-nothing", "");
  }
}

// The text is stored verbatim and printed by "get" as it is, so the caller supplies the quotes,
// for example "'manual'".
void FakeDesktopTools::setGnome(const std::string& key, const std::string& gvariantText) {
  writeTextFile(directory / ("gnome-" + key), gvariantText);
}

std::optional<std::string> FakeDesktopTools::kde(const std::string& key) const {
  return readText(directory / ("kde-" + key));
}

// Stored with no line feed; kreadconfig5 prints it and then one line feed.
void FakeDesktopTools::setKde(const std::string& key, const std::string& value) {
  writeTextFile(directory / ("kde-" + key), value);
}

// Yields no calls when calls.log does not exist yet.
std::vector<std::string> FakeDesktopTools::calls() const {
  std::vector<std::string> lines;
  std::istringstream log(readText(directory / "calls.log").value_or(""));
  for (std::string line; std::getline(log, line);) {
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> FakeDesktopTools::changes() const {
  std::vector<std::string> changing;
  for (const std::string& call : calls()) {
    // rfind with position 0 is a prefix test, so both kwriteconfig5 writes and --delete calls
    // count as changes.
    if (call.rfind("gsettings set ", 0) == 0 || call.rfind("kwriteconfig5 ", 0) == 0) {
      changing.push_back(call);
    }
  }
  return changing;
}

// The next logged call recreates the file, because the scripts append with >>.
void FakeDesktopTools::clearCalls() {
  std::filesystem::remove(directory / "calls.log");
}

}  // namespace kestrune::testing
