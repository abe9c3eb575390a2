/*
 * Looks up under the lock, builds outside it so parsing never holds the lock, then stores;
 * concurrent builds for one host both return contexts and the later one stays.
 */
#include "proxy/server_context_cache.h"

#include "proxy/tls_contexts.h"

namespace kestrune {

std::shared_ptr<asio::ssl::context> ServerContextCache::contextFor(const std::string& host,
                                                                   const CertificateAndKey& leaf) {
  {
    std::lock_guard<std::mutex> guard(lock);
    if (auto found = entries.find(host);
        found != entries.end() && found->second.cert == leaf.cert) {
      return found->second.context;
    }
  }
  std::shared_ptr<asio::ssl::context> context = makeServerContext(leaf.cert, leaf.key);
  if (!context) {
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(lock);
  // Eviction removes the host first in key order, not the oldest.
  if (entries.size() >= CertificateAuthority::kLeafCacheLimit && !entries.contains(host)) {
    entries.erase(entries.begin());
  }
  entries[host] = Entry{leaf.cert, context};
  return context;
}

}  // namespace kestrune
