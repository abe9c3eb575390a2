/*
 * Finds an upstream proxy in the environment and tells whether a host and port would lead back to
 * this program's own listener on the loopback address. detect prefers the HTTPS variables and
 * falls back to the HTTP ones. leadsToOwnListener resolves a host name and checks each resulting
 * address with isOwnListener.
 */
#include "proxy/corporate_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "platform/url.h"

namespace kestrune {
namespace {

// The first of the two variables that is set, even when its value is empty.
const char* firstSet(const char* upper, const char* lower) {
  // The upper-case name wins whenever it is set, so https_proxy is not read while HTTPS_PROXY
  // exists, even if it is empty.
  if (const char* value = std::getenv(upper))
    return value;
  return std::getenv(lower);
}

std::optional<CorporateProxy::Config> configFrom(const char* value) {
  if (value == nullptr)
    return std::nullopt;
  std::optional<Url> url = parseUrl(value);
  // A URL without an authority part, or with an empty host, yields no config. A URL without a port
  // gets 8080.
  if (!url || !url->hasAuthority || url->host.empty())
    return std::nullopt;
  return CorporateProxy::Config{url->host, url->port.value_or(8080)};
}

}  // namespace

std::optional<CorporateProxy::Config> CorporateProxy::detect() {
  // An unusable HTTPS setting falls through to the HTTP variables rather than ending detection.
  if (std::optional<Config> https = configFrom(firstSet("HTTPS_PROXY", "https_proxy"))) {
    return https;
  }
  return configFrom(firstSet("HTTP_PROXY", "http_proxy"));
}

bool CorporateProxy::isOwnListener(const std::string& address, int port, int ownPort) {
  // A nonpositive ownPort means no listener is known, so nothing matches.
  if (ownPort <= 0 || port != ownPort)
    return false;
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1)
    return ntohl(v4.s_addr) == INADDR_LOOPBACK;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    uint32_t embedded;
    // The mapped IPv4 address sits in the last four bytes, in network order.
    std::memcpy(&embedded, v6.s6_addr + 12, sizeof embedded);
    return ntohl(embedded) == INADDR_LOOPBACK;
  }
  return false;
}

bool CorporateProxy::leadsToOwnListener(const Config& config, int ownPort) {
  if (ownPort <= 0 || config.port != ownPort)
    return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A name that does not resolve counts as not leading to our listener.
  if (::getaddrinfo(config.host.c_str(), nullptr, &hints, &found) != 0)
    return false;
  bool own = false;
  // The first resolved address that matches ends the scan; entries of families other than IPv4 and
  // IPv6 are skipped.
  for (addrinfo* entry = found; entry != nullptr && !own; entry = entry->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw =
        entry->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(entry->ai_addr)->sin6_addr);
    if ((entry->ai_family == AF_INET || entry->ai_family == AF_INET6) &&
        ::inet_ntop(entry->ai_family, raw, text, sizeof text) != nullptr) {
      own = isOwnListener(text, config.port, ownPort);
    }
  }
  ::freeaddrinfo(found);
  return own;
}

}  // namespace kestrune
