/*
 * Writes the nft scripts for the service's table and runs them through an injectable process
 * runner, and tracks the intercepted hosts' addresses with a last-seen time per address and host.
 * HostAddresses::refresh updates those times; its ipv4 and ipv6 sets feed redirectionRuleset,
 * whose script NftRedirection::apply hands to nft on standard input.
 */
#include "extension/redirection_rules.h"

#include <netdb.h>
#include <sys/socket.h>

#include <asio/ip/address.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace kestrune {
namespace {

std::string elements(const std::set<std::string>& addresses) {
  std::string text;
  for (const std::string& address : addresses) {
    if (!text.empty())
      text += ", ";
    text += address;
  }
  return text;
}

}  // namespace

// The mark is written in hex, so 255 becomes "0xff". An empty set is declared without an elements
// line. The return rule for marked packets comes before the redirects, so marked sockets skip
// them. Only TCP to port 443 is redirected.
std::string redirectionRuleset(uint16_t listenerPort, uint32_t exemptMark,
                               const std::set<std::string>& ipv4,
                               const std::set<std::string>& ipv6) {
  std::string table = std::string("inet ") + kNftTable;
  char mark[16];
  std::snprintf(mark, sizeof mark, "0x%x", exemptMark);
  std::string port = std::to_string(listenerPort);
  std::string script =
      "table " + table + " {}\n" + "delete table " + table + "\n" + "table " + table + " {\n";
  script += "  set ai_ipv4 {\n    type ipv4_addr\n";
  if (!ipv4.empty())
    script += "    elements = { " + elements(ipv4) + " }\n";
  script += "  }\n  set ai_ipv6 {\n    type ipv6_addr\n";
  if (!ipv6.empty())
    script += "    elements = { " + elements(ipv6) + " }\n";
  script += "  }\n";
  script += "  chain output {\n    type nat hook output priority -100; policy accept;\n";
  script += std::string("    meta mark ") + mark + " counter return\n";
  script +=
      "    meta l4proto tcp ip daddr @ai_ipv4 tcp dport 443 counter redirect to :" + port + "\n";
  script +=
      "    meta l4proto tcp ip6 daddr @ai_ipv6 tcp dport 443 counter redirect to :" + port + "\n";
  script += "  }\n}\n";
  return script;
}

std::string redirectionRemoval() {
  std::string table = std::string("inet ") + kNftTable;
  return "table " + table + " {}\ndelete table " + table + "\n";
}

// Success follows result.succeeded. On failure, a process that never started is reported by path;
// otherwise nft's error output, or its exit status when that output is empty, becomes the error
// with trailing newlines and spaces trimmed, so "Error: x\n" becomes "Error: x".
bool NftRedirection::apply(const std::string& script, std::string& error) {
  ProcessOptions options;
  options.standardInput = script;
  options.captureErrorOutput = true;
  ProcessResult result = runner(nftPath, {"-f", "-"}, options);
  if (result.succeeded())
    return true;
  if (!result.started) {
    error = "Cannot run " + nftPath;
  } else {
    error = result.errorOutput.empty()
                ? "nft exited with status " + std::to_string(result.exitStatus)
                : result.errorOutput;
    while (!error.empty() && (error.back() == '\n' || error.back() == ' '))
      error.pop_back();
  }
  return false;
}

// Stamps every address each host resolves to now with `now`, removes host entries older than keep,
// drops addresses left with no host, then compares hostsByAddress before and after. A host that
// fails to resolve keeps its old addresses until they age out. Example: with keep at 60 minutes,
// an address last seen at minute 0 is gone after a refresh at minute 61 that no longer returns it,
// and refresh returns true.
bool HostAddresses::refresh(Clock::time_point now) {
  std::map<std::string, std::set<std::string>> before = hostsByAddress();
  for (const std::string& host : hosts) {
    for (const std::string& address : resolver(host))
      lastSeen[address][host] = now;
  }
  for (auto it = lastSeen.begin(); it != lastSeen.end();) {
    std::map<std::string, Clock::time_point>& seen = it->second;
    for (auto host = seen.begin(); host != seen.end();)
      host = now - host->second > keep ? seen.erase(host) : std::next(host);
    it = seen.empty() ? lastSeen.erase(it) : std::next(it);
  }
  return before != hostsByAddress();
}

std::map<std::string, std::set<std::string>> HostAddresses::hostsByAddress() const {
  std::map<std::string, std::set<std::string>> out;
  for (const auto& [address, seen] : lastSeen)
    for (const auto& [host, when] : seen)
      out[address].insert(host);
  return out;
}

// Family is told by text alone: any address containing a colon counts as IPv6.
std::set<std::string> HostAddresses::ipv4() const {
  std::set<std::string> out;
  for (const auto& [address, seen] : lastSeen)
    if (address.find(':') == std::string::npos)
      out.insert(address);
  return out;
}

std::set<std::string> HostAddresses::ipv6() const {
  std::set<std::string> out;
  for (const auto& [address, seen] : lastSeen)
    if (address.find(':') != std::string::npos)
      out.insert(address);
  return out;
}

// Returns an empty list when getaddrinfo fails; otherwise each entry's numeric text, for both
// families.
std::vector<std::string> resolveWithSystem(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::vector<std::string> out;
  if (::getaddrinfo(host.c_str(), "443", &hints, &list) != 0)
    return out;
  for (addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    char text[NI_MAXHOST];
    if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0,
                      NI_NUMERICHOST) == 0)
      if (std::string_view(text).find('%') == std::string_view::npos)  // no scoped link-locals
        out.emplace_back(text);
  }
  ::freeaddrinfo(list);
  return out;
}

// Opens the file again on every call, so edits take effect at the next refresh and a missing file
// yields no addresses. Text after '#' is ignored, and a line counts only when its first word
// parses as an address.
HostAddresses::Resolver resolverFromHostsFile(std::string path) {
  return [path = std::move(path)](const std::string& host) {
    std::vector<std::string> out;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
      std::istringstream words(line.substr(0, line.find('#')));
      std::string address;
      std::string name;
      if (!(words >> address))
        continue;
      std::error_code error;
      asio::ip::make_address(address, error);
      if (error)
        continue;  // only literal addresses ever reach the ruleset
      while (words >> name)
        if (name == host)
          out.push_back(address);
    }
    return out;
  };
}

}  // namespace kestrune
