#include "platform/user_defaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/app_paths.h"
#include "platform/file_util.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

using testing::TempHome;
using testing::writeTextFile;

TEST(UserDefaultsTest, LivesInXdgConfigHomeAndKeepsJsonTypes) {
  TempHome home;
  UserDefaults defaults;
  EXPECT_EQ(defaults.path(), home.configHome() / "kestrune" / "settings.json");
  EXPECT_FALSE(defaults.value("proxyPort"));

  ASSERT_TRUE(defaults.set("proxyPort", 9000));
  ASSERT_TRUE(defaults.set("quietMode", true));
  ASSERT_TRUE(defaults.set("launchAtLogin", 1));

  UserDefaults reread;  // a second reader sees the file, not a cache
  EXPECT_EQ(reread.integer("proxyPort"), 9000);
  EXPECT_EQ(reread.boolean("quietMode"), true);
  EXPECT_FALSE(reread.boolean("launchAtLogin")) << "an integer is not a boolean";
  EXPECT_FALSE(reread.integer("quietMode")) << "a boolean is not an integer";

  struct stat info {};
  ASSERT_EQ(::stat(defaults.path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  ASSERT_TRUE(reread.remove("proxyPort"));
  EXPECT_FALSE(defaults.value("proxyPort"));
  EXPECT_EQ(defaults.boolean("quietMode"), true);
}

TEST(UserDefaultsTest, UnreadableOrForeignFileReadsAsEmptyAndIsReplacedOnWrite) {
  TempHome home;
  UserDefaults defaults;
  writeTextFile(defaults.path(), "[1, 2, 3]");
  EXPECT_FALSE(defaults.value("proxyPort"));
  writeTextFile(defaults.path(), "{ broken");
  EXPECT_FALSE(defaults.value("proxyPort"));
  ASSERT_TRUE(defaults.set("showNotifications", false));
  EXPECT_EQ(defaults.boolean("showNotifications"), false);
}

TEST(UserDefaultsTest, ProxyPortRule) {
  TempHome home;
  UserDefaults defaults;
  EXPECT_EQ(defaults.proxyPort(), 8484) << "absent";
  struct Case {
    nlohmann::json stored;
    int expected;
  } cases[] = {
      {0, 8484},      {70000, 8484}, {-1, 8484}, {"9000", 8484},
      {9000.5, 8484}, {true, 8484},  {1, 1},     {65535, 65535},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(defaults.set("proxyPort", c.stored));
    EXPECT_EQ(defaults.proxyPort(), c.expected) << c.stored.dump();
  }
}

TEST(UserDefaultsTest, MaxRequestBodyRule) {
  TempHome home;
  UserDefaults defaults;
  EXPECT_EQ(defaults.maxRequestBodyBytes(), 32 * 1024 * 1024);
  ASSERT_TRUE(defaults.set("maxRequestBodyBytes", 0));
  EXPECT_EQ(defaults.maxRequestBodyBytes(), 32 * 1024 * 1024);
  ASSERT_TRUE(defaults.set("maxRequestBodyBytes", "1"));
  EXPECT_EQ(defaults.maxRequestBodyBytes(), 32 * 1024 * 1024);
  ASSERT_TRUE(defaults.set("maxRequestBodyBytes", 1048576));
  EXPECT_EQ(defaults.maxRequestBodyBytes(), 1048576);
}

TEST(AppPathsTest, DataDirectoryIsCreatedUnderXdgDataHome) {
  TempHome home;
  std::filesystem::path directory = applicationDataDirectory();
  EXPECT_EQ(directory, home.appDataDirectory());
  EXPECT_TRUE(std::filesystem::is_directory(directory));

  testing::ScopedEnv relative("XDG_DATA_HOME", "relative/ignored");
  EXPECT_EQ(applicationDataDirectory(),
            home.root() / "home" / ".local" / "share" / "com.kestrune.Kestrune");
}

TEST(FileUtilTest, AtomicWriteFailureLeavesTargetAndNoTemporary) {
  TempHome home;
  std::filesystem::path missingDir = home.root() / "nope" / "file.txt";
  std::string error;
  EXPECT_FALSE(writeFileAtomically(missingDir, "x", 0644, &error));
  EXPECT_NE(error.find("nope"), std::string::npos);

  std::filesystem::path target = home.root() / "file.txt";
  ASSERT_TRUE(writeFileAtomically(target, "first"));
  ASSERT_TRUE(writeFileAtomically(target, "second"));
  EXPECT_EQ(readFile(target), "second");
  for (const auto& entry : std::filesystem::directory_iterator(home.root())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos)
        << "temporary left behind: " << entry.path();
  }
}

}  // namespace
}  // namespace kestrune
