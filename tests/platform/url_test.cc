#include "platform/url.h"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

TEST(UrlTest, SplitsComponents) {
  std::optional<Url> url = parseUrl("HTTPS://user:secret@Proxy.Example:3128/a/b?x=1#top");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->userInfo, "user:secret");
  EXPECT_EQ(url->host, "Proxy.Example");
  EXPECT_EQ(url->port, 3128);
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, "x=1");
  EXPECT_EQ(url->fragment, "top");
}

TEST(UrlTest, HostAndPortRules) {
  struct Case {
    const char* text;
    bool parses;
    const char* host;
    std::optional<int> port;
  } cases[] = {
      {"http://proxy:8080", true, "proxy", 8080},
      {"http://proxy", true, "proxy", std::nullopt},
      {"http://proxy:", true, "proxy", std::nullopt},
      {"socks5://[::1]:1080/", true, "::1", 1080},
      {"proxy.corp:3128", true, "", std::nullopt},  // scheme "proxy.corp", no host
      {"localhost:3128", true, "", std::nullopt},
      {"relative/path", true, "", std::nullopt},
      {"", true, "", std::nullopt},
      {"http://bad host", false, "", std::nullopt},
      {"not a url", false, "", std::nullopt},
      {"http://proxy:99999", false, "", std::nullopt},
      {"http://proxy:80a", false, "", std::nullopt},
      {"http://h/%zz", false, "", std::nullopt},
      {"http://[::1", false, "", std::nullopt},
      {"http://h\xC3\xA9.example/", false, "", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<Url> url = parseUrl(c.text);
    ASSERT_EQ(url.has_value(), c.parses) << c.text;
    if (url) {
      EXPECT_EQ(url->host, c.host) << c.text;
      EXPECT_EQ(url->port, c.port) << c.text;
    }
  }
}

}  // namespace
}  // namespace kestrune
