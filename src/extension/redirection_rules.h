#ifndef KESTRUNE_EXTENSION_REDIRECTION_RULES_H_
#define KESTRUNE_EXTENSION_REDIRECTION_RULES_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/child_process.h"

namespace kestrune {

// The service's own nftables table. Its output-hook nat chain redirects locally started
// TCP to port 443 of the intercepted hosts' addresses to the flow listener, except for
// packets of sockets carrying the extension's mark (its relays, and the proxy's upstream
// sockets it hands out), which pass untouched. Each rule counts the connections it took
// (`nft list table inet kestrune`), which is how an administrator sees it working.
inline constexpr const char kNftTable[] = "kestrune";

// The whole table as one nft script: creating, emptying and refilling it is a single
// transaction, so a refresh never leaves a moment without rules or with half of them.
std::string redirectionRuleset(uint16_t listenerPort, uint32_t exemptMark,
                               const std::set<std::string>& ipv4,
                               const std::set<std::string>& ipv6);

// Deletes the table if it exists (creating an empty one first makes the delete valid).
std::string redirectionRemoval();

using NftRunner = std::function<ProcessResult(const std::string& executable,
                                              const std::vector<std::string>& arguments,
                                              const ProcessOptions& options)>;

// Applies and removes the table with `nft -f -`. Not thread-safe; one owner.
class NftRedirection {
 public:
  static constexpr const char kNftPath[] = "/usr/sbin/nft";

  explicit NftRedirection(NftRunner runner = runProcess, std::string nftPath = kNftPath)
      : runner(std::move(runner)), nftPath(std::move(nftPath)) {}

  // False with nft's error text in `error` when the table could not be written.
  bool apply(const std::string& script, std::string& error);
  bool apply(uint16_t listenerPort, uint32_t exemptMark, const std::set<std::string>& ipv4,
             const std::set<std::string>& ipv6, std::string& error) {
    return apply(redirectionRuleset(listenerPort, exemptMark, ipv4, ipv6), error);
  }
  bool remove(std::string& error) { return apply(redirectionRemoval(), error); }

 private:
  NftRunner runner;
  std::string nftPath;
};

// The intercepted hosts' addresses as DNS last gave them. getaddrinfo reports no TTLs, so
// every refresh re-resolves every host and each address stays for `keep` after it was last
// seen: a client holding an answer from before a refresh still gets redirected, and an
// address the hosts have moved away from drops out after a while.
class HostAddresses {
 public:
  using Clock = std::chrono::steady_clock;
  // host -> the addresses it resolves to now (text form), empty on failure.
  using Resolver = std::function<std::vector<std::string>(const std::string& host)>;

  static constexpr std::chrono::minutes kRefreshInterval{5};
  static constexpr std::chrono::minutes kKeep{60};

  HostAddresses(std::vector<std::string> hosts, Resolver resolver,
                std::chrono::steady_clock::duration keep = kKeep)
      : hosts(std::move(hosts)), resolver(std::move(resolver)), keep(keep) {}

  // Re-resolves every host; true when the address sets changed.
  bool refresh(Clock::time_point now = Clock::now());
  void clear() { lastSeen.clear(); }

  std::set<std::string> ipv4() const;
  std::set<std::string> ipv6() const;
  // Each address and the hosts it was seen for (within `keep`).
  std::map<std::string, std::set<std::string>> hostsByAddress() const;

 private:
  std::vector<std::string> hosts;
  Resolver resolver;
  std::chrono::steady_clock::duration keep;
  // address -> host -> when DNS last gave that address for that host
  std::map<std::string, std::map<std::string, Clock::time_point>> lastSeen;
};

// getaddrinfo for TCP, both families.
std::vector<std::string> resolveWithSystem(const std::string& host);

// A resolver that reads "address name..." lines of a hosts-format file (tests).
HostAddresses::Resolver resolverFromHostsFile(std::string path);

}  // namespace kestrune

#endif  // KESTRUNE_EXTENSION_REDIRECTION_RULES_H_
