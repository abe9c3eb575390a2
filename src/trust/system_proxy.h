#ifndef KESTRUNE_TRUST_SYSTEM_PROXY_H_
#define KESTRUNE_TRUST_SYSTEM_PROXY_H_

#include <string>
#include <unordered_set>

namespace kestrune {

// The list of hosts whose HTTPS traffic Kestrune intercepts.
class SystemProxy {
 public:
  SystemProxy() = delete;

  using DomainSet = std::unordered_set<std::string>;

  // The public API hosts of the ten built-in AI providers, all lower case. Built once.
  static const DomainSet& builtinDomains();

  // A fresh set at every call: the built-in hosts plus the organisation's additional
  // domains in lower case (not trimmed or validated). Safe to call from any thread.
  static DomainSet interceptedDomains();
};

}  // namespace kestrune

#endif  // KESTRUNE_TRUST_SYSTEM_PROXY_H_
