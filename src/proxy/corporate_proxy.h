#ifndef KESTRUNE_PROXY_CORPORATE_PROXY_H_
#define KESTRUNE_PROXY_CORPORATE_PROXY_H_

#include <optional>
#include <string>

namespace kestrune {

// Finds an organisation's outbound proxy in this process's environment.
class CorporateProxy {
 public:
  CorporateProxy() = delete;

  struct Config {
    std::string host;  // as the URL parser gives it (IP literals without brackets)
    int port = 8080;   // 8080 when the URL names none
  };

  // Reads the environment at every call. HTTPS_PROXY, else https_proxy; when that value is
  // a URL with a host, it is the answer (an unusable HTTPS_PROXY does not fall back to
  // https_proxy). Otherwise HTTP_PROXY, else http_proxy, the same way. A value without a
  // scheme ("proxy:3128") has no host in URL terms. The scheme is not examined, credentials
  // are ignored and no exclusion list is consulted.
  static std::optional<Config> detect();

  // True when `address` (an IP literal, IPv4-mapped IPv6 included) and `port` are this
  // process's own listener, 127.0.0.1:`ownPort`. A proxy setting that leads there (set for
  // the programs Kestrune protects, inherited by Kestrune) must be ignored: sending
  // Kestrune's own traffic through itself would loop.
  static bool isOwnListener(const std::string& address, int port, int ownPort);

  // The same for `config`, its host resolved here (blocking: call it off event loops).
  static bool leadsToOwnListener(const Config& config, int ownPort);
};

}  // namespace kestrune

#endif  // KESTRUNE_PROXY_CORPORATE_PROXY_H_
