#ifndef KESTRUNE_PROXY_PROXY_SERVICES_H_
#define KESTRUNE_PROXY_PROXY_SERVICES_H_

#include <cstddef>
#include <memory>

#include "proxy/request_log.h"

namespace kestrune {

class CertificateAuthority;
class InjectionFilter;

// What every connection of one proxy shares; fixed for the life of the proxy. The
// certificate authority and the filter are safe to use from several threads at once.
struct ProxyServices {
  std::shared_ptr<CertificateAuthority> ca;
  std::shared_ptr<const InjectionFilter> filter;
  RequestCallback onRequest;
  // The largest request body the proxy holds for inspection; larger ones are refused
  // with 413 and never forwarded.
  size_t maxRequestBodyBytes = kDefaultMaxRequestBodyBytes;

  static constexpr size_t kDefaultMaxRequestBodyBytes = 32 * 1024 * 1024;
};

}  // namespace kestrune

#endif  // KESTRUNE_PROXY_PROXY_SERVICES_H_
