#ifndef KESTRUNE_PROXY_PROXY_SERVICES_H_
#define KESTRUNE_PROXY_PROXY_SERVICES_H_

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
};

}  // namespace kestrune

#endif  // KESTRUNE_PROXY_PROXY_SERVICES_H_
