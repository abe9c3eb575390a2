#ifndef KESTRUNE_PLATFORM_URL_H_
#define KESTRUNE_PLATFORM_URL_H_

#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// An absolute or relative URL reference split into its RFC 3986 components. Components are
// kept as written (no percent-decoding); `host` loses the brackets of an IP literal.
struct Url {
  std::string scheme;  // empty for a relative reference; lower-cased
  bool hasAuthority = false;
  std::string userInfo;
  std::string host;
  std::optional<int> port;
  std::string path;
  std::string query;
  std::string fragment;

  std::string text;  // the text that was parsed
};

// Parses `text` as a URL reference (RFC 3986). Nothing for text that is not one: characters
// outside the URL character set (spaces, controls, non-ASCII), a bad percent escape, a bad
// IP literal or a port that is not a number in 0-65535. Text such as "proxy.corp:3128"
// parses, as scheme "proxy.corp" and path "3128", and so has no host.
std::optional<Url> parseUrl(std::string_view text);

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_URL_H_
