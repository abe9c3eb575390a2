// The PAC script and the system auto-proxy over fake gsettings/kwriteconfig tools that keep
// their values in files, in a temporary home.
#include "system/system_proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "platform/file_util.h"
#include "support/fake_desktop_tools.h"
#include "support/managed.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeDesktopTools;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::ManagedFile;
using ::testing::Not;
using testing::TempHome;

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) {
      return lines;
    }
    start = end + 1;
  }
}

std::string domainLine(const std::string& domain) {
  return "    if (dnsDomainIs(host, \"" + domain + "\")) return PROXY;";
}

class SystemProxyTest : public ::testing::Test {
 protected:
  // Installs fake tools for the desktops asked for.
  void useDesktops(bool gnome, bool kde) {
    tools = std::make_unique<FakeDesktopTools>(home.root() / "tools", gnome, kde);
    DesktopProxyTools paths;
    paths.gsettingsPath = tools->gsettingsPath();
    paths.kdeConfigTools = tools->kdeConfigTools();
    toolsOverride.reset();
    toolsOverride = std::make_unique<SystemProxy::ScopedToolsOverride>(paths);
  }

  std::filesystem::path savedSettingsPath() const {
    return home.appDataDirectory() / SystemProxy::kSavedSettingsFileName;
  }

  TempHome home;
  ManagedFile managed{home.root() / "managed.json"};
  std::unique_ptr<FakeDesktopTools> tools;
  std::unique_ptr<SystemProxy::ScopedToolsOverride> toolsOverride;
};

TEST_F(SystemProxyTest, PacFileForPort8484HasFourteenLines) {
  std::string text = SystemProxy::pacFileContent(8484);
  std::vector<std::string> lines = splitLines(text);
  ASSERT_EQ(lines.size(), 14u) << text;
  EXPECT_EQ(lines[0], "function FindProxyForURL(url, host) {");
  EXPECT_EQ(lines[1], "    var PROXY = \"PROXY 127.0.0.1:8484\";");
  std::vector<std::string> domainLines(lines.begin() + 2, lines.begin() + 12);
  for (const std::string& domain : SystemProxy::builtinDomains()) {
    EXPECT_THAT(domainLines, Contains(domainLine(domain)));
  }
  EXPECT_EQ(lines[12], "    return \"DIRECT\";");
  EXPECT_EQ(lines[13], "}");
  EXPECT_NE(text.back(), '\n');
}

TEST_F(SystemProxyTest, ManagedDomainsAreLowerCasedWithoutDuplicatesAndKeepAnEmptyEntry) {
  managed.write(R"({"additionalDomains": ["LLM.Corp.Example", "API.OpenAI.com", ""]})");
  std::vector<std::string> lines = splitLines(SystemProxy::pacFileContent(9000));
  // The ten built-in hosts, the lower-cased corporate host and the empty entry.
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_THAT(lines, Contains(domainLine("llm.corp.example")));
  EXPECT_THAT(lines, Not(Contains(domainLine("LLM.Corp.Example"))));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), domainLine("api.openai.com")), 1);
  EXPECT_THAT(lines, Contains(domainLine("")));
}

TEST_F(SystemProxyTest, ScriptAddressCarriesATagThatFollowsTheContent) {
  std::string a = SystemProxy::pacUrl(8484, "one script");
  std::string b = SystemProxy::pacUrl(8484, "another script");
  EXPECT_TRUE(
      std::regex_match(a, std::regex(R"(http://127\.0\.0\.1:8484/proxy\.pac\?v=[0-9a-f]{12})")))
      << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(a, SystemProxy::pacUrl(8484, "one script"));
}

TEST_F(SystemProxyTest, ServiceChoiceAmongThePresentDesktops) {
  struct Case {
    bool gnome;
    bool kde;
    std::vector<std::string> services;
  } cases[] = {
      {true, false, {"GNOME"}},
      {false, true, {"KDE"}},
      {true, true, {"GNOME", "KDE"}},
      {false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "gnome " << c.gnome << ", kde " << c.kde);
    std::filesystem::remove_all(home.root() / "tools");
    useDesktops(c.gnome, c.kde);
    EXPECT_EQ(SystemProxy::networkServices(), c.services);
    EXPECT_EQ(SystemProxy::activeNetworkInterface(),
              c.services.empty() ? std::nullopt : std::optional<std::string>(c.services.front()));

    ::testing::internal::CaptureStdout();
    bool enabled = SystemProxy::enable(8484);
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(enabled, !c.services.empty());
    std::string url = SystemProxy::pacUrl(8484, SystemProxy::pacFileContent(8484));
    if (c.gnome) {
      EXPECT_EQ(tools->gnome("mode"), "'auto'");
      EXPECT_EQ(tools->gnome("autoconfig-url"), "'" + url + "'");
    }
    if (c.kde) {
      EXPECT_EQ(tools->kde("ProxyType"), "2");
      EXPECT_EQ(tools->kde("Proxy Config Script"), url);
    }
    if (c.services.empty()) {
      EXPECT_EQ(printed, "[kestrune-proxy] No active network interface found\n");
      EXPECT_THAT(tools->changes(), IsEmpty());
    } else {
      EXPECT_EQ(printed, "");
    }
    // The script is written whichever desktop is present.
    EXPECT_EQ(readFile(SystemProxy::pacFilePath()), SystemProxy::pacFileContent(8484));

    tools->clearCalls();
    SystemProxy::disable();
    EXPECT_EQ(tools->gnome("mode"), "'none'");
    EXPECT_EQ(tools->kde("ProxyType"), std::nullopt);
    if (c.services.empty()) {
      EXPECT_THAT(tools->changes(), IsEmpty());
    }
  }
}

TEST_F(SystemProxyTest, SwitchingOffRestoresTheUsersPreviousSettings) {
  useDesktops(true, true);
  tools->setGnome("mode", "'manual'");
  tools->setGnome("autoconfig-url", "'http://wpad.corp.example/wpad.dat'");
  tools->setKde("ProxyType", "1");

  ASSERT_TRUE(SystemProxy::enable(8484));
  EXPECT_EQ(tools->gnome("mode"), "'auto'");
  EXPECT_EQ(tools->kde("ProxyType"), "2");
  EXPECT_TRUE(std::filesystem::exists(savedSettingsPath()));

  // A second switch-on (another port) must not save Kestrune's own values over the user's.
  ASSERT_TRUE(SystemProxy::enable(9191));
  EXPECT_THAT(tools->gnome("autoconfig-url"), HasSubstr("127.0.0.1:9191/proxy.pac?v="));

  // The saved values live on disk, so this works as well after a crash or in another process.
  SystemProxy::disable();
  EXPECT_EQ(tools->gnome("mode"), "'manual'");
  EXPECT_EQ(tools->gnome("autoconfig-url"), "'http://wpad.corp.example/wpad.dat'");
  EXPECT_EQ(tools->kde("ProxyType"), "1");
  EXPECT_EQ(tools->kde("Proxy Config Script"), std::nullopt);  // absent before: removed
  EXPECT_FALSE(std::filesystem::exists(savedSettingsPath()));

  // Switching off again changes nothing.
  tools->clearCalls();
  SystemProxy::disable();
  EXPECT_THAT(tools->changes(), IsEmpty());
}

TEST_F(SystemProxyTest, SwitchingOffNeverClobbersTheUsersOwnConfiguration) {
  useDesktops(true, false);

  // The user changed the mode while Kestrune's script was installed: left as it is.
  ASSERT_TRUE(SystemProxy::enable(8484));
  tools->setGnome("mode", "'manual'");
  tools->clearCalls();
  SystemProxy::disable();
  EXPECT_THAT(tools->changes(), IsEmpty());
  EXPECT_EQ(tools->gnome("mode"), "'manual'");
  EXPECT_FALSE(std::filesystem::exists(savedSettingsPath()));

  // The user's own automatic configuration, nothing saved: untouched.
  tools->setGnome("mode", "'auto'");
  tools->setGnome("autoconfig-url", "'http://wpad.corp.example/wpad.dat'");
  tools->clearCalls();
  SystemProxy::disable();
  EXPECT_THAT(tools->changes(), IsEmpty());

  // Kestrune's script active, its saved values gone but its address still recorded: only
  // switched to no proxy.
  ASSERT_TRUE(SystemProxy::enable(8484));
  std::string record = readFile(savedSettingsPath()).value_or("");
  nlohmann::json withoutValues = nlohmann::json::parse(record);
  withoutValues["previous"] = nlohmann::json::object();
  testing::writeTextFile(savedSettingsPath(), withoutValues.dump());
  tools->clearCalls();
  SystemProxy::disable();
  EXPECT_THAT(tools->changes(), ElementsAre("gsettings set org.gnome.system.proxy mode 'none'"));
  EXPECT_FALSE(std::filesystem::exists(savedSettingsPath()));

  // With no record at all, not even an address of Kestrune's form is taken for Kestrune's.
  ASSERT_TRUE(SystemProxy::enable(8484));
  std::filesystem::remove(savedSettingsPath());
  tools->clearCalls();
  SystemProxy::disable();
  EXPECT_THAT(tools->changes(), IsEmpty());
}

TEST_F(SystemProxyTest, UsersOwnLoopbackScriptIsSavedAndRestoredNeverSwitchedOff) {
  useDesktops(true, true);
  const std::string usersScript = "http://127.0.0.1:8484/proxy.pac";
  for (const std::string& url :
       {usersScript, std::string("http://127.0.0.1:3128/proxy.pac?v=0123456789ab")}) {
    SCOPED_TRACE(url);
    tools->setGnome("mode", "'auto'");
    tools->setGnome("autoconfig-url", "'" + url + "'");
    tools->setKde("ProxyType", "2");
    tools->setKde("Proxy Config Script", url);

    // Before Kestrune ever switched on: not Kestrune's, so left alone.
    tools->clearCalls();
    SystemProxy::disable();
    EXPECT_THAT(tools->changes(), IsEmpty());

    // Switching on saves it like any other setting, and switching off puts it back.
    ASSERT_TRUE(SystemProxy::enable(8484));
    EXPECT_NE(tools->gnome("autoconfig-url"), "'" + url + "'");
    SystemProxy::disable();
    EXPECT_EQ(tools->gnome("mode"), "'auto'");
    EXPECT_EQ(tools->gnome("autoconfig-url"), "'" + url + "'");
    EXPECT_EQ(tools->kde("ProxyType"), "2");
    EXPECT_EQ(tools->kde("Proxy Config Script"), url);
    EXPECT_FALSE(std::filesystem::exists(savedSettingsPath()));
  }
}

TEST_F(SystemProxyTest, StoreThatKeepsNothingIsNotReportedAsSwitchedOn) {
  // gsettings on the memory backend: every "set" exits 0, every "get" shows the default.
  useDesktops(true, true);
  tools->setGnomeKeepsWrites(false);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(SystemProxy::enable(8484));  // GNOME is the chosen store
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed,
            "[kestrune-proxy] GNOME proxy settings did not keep the automatic configuration (no "
            "settings backend?)\n");
  EXPECT_EQ(tools->gnome("mode"), "'none'");
  EXPECT_EQ(tools->kde("ProxyType"), "2");  // the other store did keep it

  // Switching off still puts KDE back and leaves no record behind.
  SystemProxy::disable();
  EXPECT_EQ(tools->kde("ProxyType"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(savedSettingsPath()));

  // With a working backend it is reported as switched on.
  tools->setGnomeKeepsWrites(true);
  EXPECT_TRUE(SystemProxy::enable(8484));
  SystemProxy::disable();
}

TEST_F(SystemProxyTest, PacWriteFailureChangesNothing) {
  useDesktops(true, false);
  // The data directory's place is taken by a file, so nothing can be written in it.
  testing::writeTextFile(home.appDataDirectory(), "not a directory");
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(SystemProxy::enable(8484));
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(printed, ::testing::StartsWith("[kestrune-proxy] Failed to write PAC file: "));
  EXPECT_THAT(tools->calls(), IsEmpty());
}

TEST(GnomeProxyStoreTest, GvariantStringsRoundTrip) {
  for (const std::string text : {"", "http://a/b.pac", "it's", "back\\slash"}) {
    std::string quoted = GnomeProxyStore::gvariantString(text);
    EXPECT_EQ(GnomeProxyStore::parseGvariantString(quoted), text) << quoted;
  }
  EXPECT_EQ(GnomeProxyStore::gvariantString("it's"), "'it\\'s'");
  EXPECT_EQ(GnomeProxyStore::parseGvariantString("auto"), std::nullopt);
}

}  // namespace
}  // namespace kestrune
