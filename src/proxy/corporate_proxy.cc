#include "proxy/corporate_proxy.h"

#include <cstdlib>

#include "platform/url.h"

namespace kestrune {
namespace {

// The first of the two variables that is set, even when its value is empty.
const char* firstSet(const char* upper, const char* lower) {
  if (const char* value = std::getenv(upper))
    return value;
  return std::getenv(lower);
}

std::optional<CorporateProxy::Config> configFrom(const char* value) {
  if (value == nullptr)
    return std::nullopt;
  std::optional<Url> url = parseUrl(value);
  if (!url || !url->hasAuthority || url->host.empty())
    return std::nullopt;
  return CorporateProxy::Config{url->host, url->port.value_or(8080)};
}

}  // namespace

std::optional<CorporateProxy::Config> CorporateProxy::detect() {
  if (std::optional<Config> https = configFrom(firstSet("HTTPS_PROXY", "https_proxy"))) {
    return https;
  }
  return configFrom(firstSet("HTTP_PROXY", "http_proxy"));
}

}  // namespace kestrune
