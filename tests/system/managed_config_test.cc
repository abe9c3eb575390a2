/*
 * Tests how ManagedConfig reads the organisation's JSON file, placed in a temporary home, and how
 * SystemProxy and the system-prompt setting use it. Each test gets a new TempHome and a
 * ManagedFile under its root. The file is rewritten or removed between checks, and the accessors
 * are called again after each change, which relies on them rereading the file. The cases pin each
 * key's type rules, the precedence of managed over user settings, and the lower-cased merge of
 * managed domains into the intercepted set.
 */
#include "system/managed_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/managed.h"
#include "support/temp_home.h"
#include "system/system_proxy.h"

namespace kestrune {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ManagedFile;
using testing::TempHome;

class ManagedConfigTest : public ::testing::Test {
 protected:
  // Declared before `managed`, because members are built in declaration order and managed's path
  // is formed from home.root().
  TempHome home;
  ManagedFile managed{home.root() / "managed.json"};
};

TEST_F(ManagedConfigTest, MissingOrForeignFileGivesDefaults) {
  // The empty text stands for a missing file. The others are an array, broken JSON and JSON null,
  // none of which is an object.
  for (const char* contents : {"", "[\"a\"]", "{ not json", "null"}) {
    if (contents[0] == '\0') {
      managed.remove();
    } else {
      managed.write(contents);
    }
    EXPECT_THAT(ManagedConfig::additionalDomains(), IsEmpty()) << contents;
    EXPECT_FALSE(ManagedConfig::webhookURL()) << contents;
    EXPECT_FALSE(ManagedConfig::preventUninstall()) << contents;
    EXPECT_FALSE(ManagedConfig::isManaged()) << contents;
  }
  managed.write("{}");
  // isManaged turns true only once the top-level object holds at least one key, whatever its name.
  EXPECT_FALSE(ManagedConfig::isManaged()) << "an empty object holds no key";
  managed.write(R"({"someOtherKey": 1})");
  EXPECT_TRUE(ManagedConfig::isManaged()) << "any key counts";
}

TEST_F(ManagedConfigTest, AdditionalDomainsRules) {
  managed.write(R"({"additionalDomains": ["LLM.Corp.Example", "", "llm.corp.example"]})");
  EXPECT_THAT(ManagedConfig::additionalDomains(),
              ElementsAre("LLM.Corp.Example", "", "llm.corp.example"))
      << "stored order, case and duplicates unchanged";

  managed.write(R"({"additionalDomains": ["a.example", "b.example", 3]})");
  // The list is all or nothing: one non-string element discards the valid strings too.
  EXPECT_THAT(ManagedConfig::additionalDomains(), IsEmpty()) << "one non-string empties it";
  managed.write(R"({"additionalDomains": "a.example"})");
  EXPECT_THAT(ManagedConfig::additionalDomains(), IsEmpty()) << "not an array";
}

TEST_F(ManagedConfigTest, WebhookURLRules) {
  managed.write(R"({"webhookURL": "https://siem.example/hook?x=1"})");
  ASSERT_TRUE(ManagedConfig::webhookURL());
  EXPECT_EQ(ManagedConfig::webhookURL()->host, "siem.example");

  managed.write(R"({"webhookURL": "not a url"})");
  EXPECT_FALSE(ManagedConfig::webhookURL());
  managed.write(R"({"webhookURL": ""})");
  EXPECT_FALSE(ManagedConfig::webhookURL());
  managed.write(R"({"webhookURL": 42})");
  // A number is turned into its text and then parsed as a URL, so 42 yields a URL whose text is
  // "42", while text that fails to parse yields nothing.
  ASSERT_TRUE(ManagedConfig::webhookURL()) << "a number reads as its text";
  EXPECT_EQ(ManagedConfig::webhookURL()->text, "42");
}

TEST_F(ManagedConfigTest, PreventUninstallBooleanRead) {
  // Booleans read as themselves and numbers as non-zero. Strings such as "yes", "TRUE" and "7"
  // read true, while "no", "0" and unknown words read false, and so does an array.
  struct Case {
    const char* stored;
    bool expected;
  } cases[] = {
      {"true", true},  {"false", false},  {"1", true},          {"0", false},
      {"2.5", true},   {"\"yes\"", true}, {"\"TRUE\"", true},   {"\"no\"", false},
      {"\"7\"", true}, {"\"0\"", false},  {"\"maybe\"", false}, {"[true]", false},
  };
  for (const Case& c : cases) {
    managed.write(std::string(R"({"preventUninstall": )") + c.stored + "}");
    EXPECT_EQ(ManagedConfig::preventUninstall(), c.expected) << c.stored;
  }
}

// Whether system prompts are scanned: the organisation's boolean wins over the user's, the
// user's over the default (scanned); a value of another type counts as not set.
TEST_F(ManagedConfigTest, SystemPromptScanningTakesTheOrganisationsChoiceFirst) {
  UserDefaults defaults(home.root() / "settings.json");
  managed.remove();
  SystemPromptScanning scanning = systemPromptScanning(defaults);
  EXPECT_TRUE(scanning.scan);
  EXPECT_EQ(scanning.source, SystemPromptScanning::Source::kDefault);
  // These checks match phrases of describe(), so rewording it breaks them.
  EXPECT_NE(scanning.describe().find("scanned like every other text"), std::string::npos);

  ASSERT_TRUE(defaults.set(settings::kScanSystemPrompts, false));
  scanning = systemPromptScanning(defaults);
  EXPECT_FALSE(scanning.scan);
  EXPECT_EQ(scanning.source, SystemPromptScanning::Source::kUser);
  EXPECT_NE(scanning.describe().find("not scanned"), std::string::npos);
  EXPECT_NE(scanning.describe().find("set by you"), std::string::npos);

  managed.write(R"({"scanSystemPrompts": true})");
  scanning = systemPromptScanning(defaults);
  EXPECT_TRUE(scanning.scan);
  EXPECT_EQ(scanning.source, SystemPromptScanning::Source::kOrganization);
  EXPECT_NE(scanning.describe().find("set by your organization"), std::string::npos);

  ASSERT_TRUE(defaults.set(settings::kScanSystemPrompts, true));
  managed.write(R"({"scanSystemPrompts": false})");
  // The managed false overrides the user's true.
  EXPECT_FALSE(systemPromptScanning(defaults).scan);

  for (const char* foreign : {R"({"scanSystemPrompts": 0})", R"({"scanSystemPrompts": "no"})"}) {
    managed.write(foreign);
    EXPECT_FALSE(ManagedConfig::scanSystemPrompts()) << foreign;
    // A non-boolean managed value reads as false and leaves the user's setting as the source.
    EXPECT_EQ(systemPromptScanning(defaults).source, SystemPromptScanning::Source::kUser);
  }
  ASSERT_TRUE(defaults.set(settings::kScanSystemPrompts, "off"));
  // A stored string is not a boolean, so the user value falls back to the default of scanning.
  EXPECT_TRUE(defaults.scanSystemPrompts()) << "a string is not a boolean";
}

TEST_F(ManagedConfigTest, ValuesAreReadAfreshAtEveryCall) {
  EXPECT_FALSE(ManagedConfig::preventUninstall());
  managed.write(R"({"preventUninstall": true})");
  EXPECT_TRUE(ManagedConfig::preventUninstall());
}

TEST_F(ManagedConfigTest, InterceptedDomainsAddLowerCasedManagedDomains) {
  const SystemProxy::DomainSet& builtin = SystemProxy::builtinDomains();
  // Exactly ten built-in hosts, all lower case. Changing the list also changes the 13 expected
  // below.
  EXPECT_EQ(builtin.size(), 10u);
  for (const std::string& host : builtin) {
    for (char c : host) {
      EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c))) << host;
    }
  }
  EXPECT_TRUE(builtin.contains("api.openai.com"));
  EXPECT_TRUE(builtin.contains("api.anthropic.com"));
  EXPECT_EQ(SystemProxy::interceptedDomains(), builtin);

  managed.write(
      R"({"additionalDomains": ["LLM.Corp.Example", "API.OPENAI.COM", "", "ÜBER.Example"]})");
  SystemProxy::DomainSet domains = SystemProxy::interceptedDomains();
  // The ten built-ins plus four managed entries make 14. "API.OPENAI.COM" lower-cases to a
  // built-in, which leaves 13, and the empty string stays as an entry.
  EXPECT_EQ(domains.size(), 13u) << "the built-in duplicate collapses";
  EXPECT_TRUE(domains.contains("llm.corp.example"));
  EXPECT_FALSE(domains.contains("LLM.Corp.Example"));
  EXPECT_TRUE(domains.contains(""));
  // The upper-case Ü was lower-cased as well, so the conversion covers non-ASCII letters.
  EXPECT_TRUE(domains.contains("über.example"));

  managed.write(R"({"additionalDomains": ["llm.corp.example", false]})");
  // A non-string element empties the managed list, leaving only the built-ins.
  EXPECT_EQ(SystemProxy::interceptedDomains(), builtin);
}

}  // namespace
}  // namespace kestrune
