#ifndef KESTRUNE_TESTS_SUPPORT_FAKE_DESKTOP_TOOLS_H_
#define KESTRUNE_TESTS_SUPPORT_FAKE_DESKTOP_TOOLS_H_

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrune::testing {

// Shell scripts standing in for gsettings (GNOME's org.gnome.system.proxy) and
// kreadconfig5/kwriteconfig5 (KDE's kioslaverc), written into a directory. They keep each
// value in a file there and append every call, as "<tool> <arguments...>", to calls.log.
// A desktop that is not present gets tool paths that do not exist.
class FakeDesktopTools {
 public:
  FakeDesktopTools(const std::filesystem::path& directory, bool gnome, bool kde);

  std::string gsettingsPath() const;
  std::vector<std::pair<std::string, std::string>> kdeConfigTools() const;

  // A GNOME value as gsettings prints it ("'none'" when never set).
  std::string gnome(const std::string& key) const;
  void setGnome(const std::string& key, const std::string& gvariantText);
  // With false, "gsettings set" exits 0 and stores nothing, as gsettings does without a
  // persistent settings backend (the memory backend).
  void setGnomeKeepsWrites(bool keeps);

  // A KDE value; nothing when the key is absent.
  std::optional<std::string> kde(const std::string& key) const;
  void setKde(const std::string& key, const std::string& value);

  std::vector<std::string> calls() const;
  // Calls that changed something (gsettings set, kwriteconfig5).
  std::vector<std::string> changes() const;
  void clearCalls();

 private:
  std::filesystem::path directory;
  bool gnomePresent;
  bool kdePresent;
};

}  // namespace kestrune::testing

#endif  // KESTRUNE_TESTS_SUPPORT_FAKE_DESKTOP_TOOLS_H_
