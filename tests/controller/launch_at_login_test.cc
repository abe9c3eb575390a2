// Launch at login through the XDG autostart entry, in a temporary home.
#include "controller/launch_at_login.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controller/proxy_manager.h"
#include "platform/file_util.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

using ::testing::HasSubstr;
using testing::TempHome;

TEST(LaunchAtLoginTest, EntryIsWrittenForTheRunningExecutableAndRemoved) {
  TempHome home;
  std::filesystem::path entry = home.configHome() / "autostart" / "kestrune.desktop";
  EXPECT_EQ(autostartEntryPath(), entry);

  std::string error;
  ASSERT_TRUE(ProxyManager::setLaunchAtLogin(true, &error)) << error;
  std::optional<std::string> text = readFile(entry);
  ASSERT_TRUE(text);
  std::string executable = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_THAT(*text, ::testing::StartsWith("[Desktop Entry]\nType=Application\nName=Kestrune\n"));
  EXPECT_THAT(*text, HasSubstr("\nExec=\"" + executable + "\"\n"));

  ASSERT_TRUE(ProxyManager::setLaunchAtLogin(false, &error)) << error;
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_TRUE(ProxyManager::setLaunchAtLogin(false, &error)) << error;  // already gone

  // The command line starts its daemon.
  EXPECT_THAT(autostartEntry({"/usr/bin/kestrune", "serve"}),
              HasSubstr("\nExec=\"/usr/bin/kestrune\" \"serve\"\n"));
}

TEST(LaunchAtLoginTest, FailuresAreReported) {
  TempHome home;
  // A non-empty directory where the entry belongs can be neither replaced nor removed.
  std::filesystem::path entry = home.configHome() / "autostart" / "kestrune.desktop";
  testing::writeTextFile(entry / "inside", "x");
  std::string error;
  EXPECT_FALSE(ProxyManager::setLaunchAtLogin(true, &error));
  EXPECT_FALSE(error.empty());
  error.clear();
  EXPECT_FALSE(ProxyManager::setLaunchAtLogin(false, &error));
  EXPECT_THAT(error, HasSubstr("kestrune.desktop"));
}

TEST(LaunchAtLoginTest, ExecArgumentsAreQuotedForTheDesktopEntry) {
  struct Case {
    std::vector<std::string> command;
    std::string exec;
  } cases[] = {
      {{"/usr/bin/kestrune"}, R"("/usr/bin/kestrune")"},
      {{"/opt/My Apps/kestrune", "serve"}, R"("/opt/My Apps/kestrune" "serve")"},
      // '$', '`', '"' and '\' are escaped inside the quotes, '%' is doubled, and then every
      // backslash is escaped again for the string value.
      {{"/opt/k$e`s\"t\\r%e"}, R"("/opt/k\\$e\\`s\\"t\\\\r%%e")"},
      {{"/opt/new\nline"}, R"("/opt/new\nline")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(desktopEntryExec(c.command), c.exec) << c.command.front();
  }
}

}  // namespace
}  // namespace kestrune
