#ifndef KESTRUNE_PROXY_SERVER_CONTEXT_CACHE_H_
#define KESTRUNE_PROXY_SERVER_CONTEXT_CACHE_H_

#include <asio/ssl/context.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "trust/certificate_authority.h"

namespace kestrune {

// The TLS server context of each intercepted host, kept beside the leaf it was built from
// so that a connection to a known host skips parsing the certificate and key again. A
// context is reused only for the very same leaf; a new leaf (after the CA changed) gets a
// new context. Holds at most as many hosts as the certificate authority caches leaves.
// Safe to use from several threads at once.
class ServerContextCache {
 public:
  // The context for `leaf`, built on first use; nothing when it cannot be built.
  std::shared_ptr<asio::ssl::context> contextFor(const std::string& host,
                                                 const CertificateAndKey& leaf);

 private:
  struct Entry {
    std::string cert;
    std::shared_ptr<asio::ssl::context> context;
  };
  std::mutex lock;
  std::map<std::string, Entry> entries;
};

}  // namespace kestrune

#endif  // KESTRUNE_PROXY_SERVER_CONTEXT_CACHE_H_
