/*
 * Turns request targets of the base-URL endpoint into upstream host, port and target. The host
 * comes either from a fixed table of built-in prefixes or from a "/host/<authority>" segment that
 * must name a domain in SystemProxy's intercepted list. resolveEndpointTarget splits off the first
 * segment, picks the host, and keeps the remainder as the upstream target. unroutedReason builds
 * the refusal line for a target that was not routed.
 */
#include "proxy/endpoint_routes.h"

#include <charconv>

#include "proxy/http_field_value.h"
#include "system/system_proxy.h"

namespace kestrune {
namespace {

constexpr std::string_view kHostPrefix = "host";

// "host" or "host:port"; the port is 1-65535 in plain digits.
bool splitAuthority(std::string_view authority, std::string& host, int& port) {
  // The host is everything before the first colon. For example, "llm.corp.example:8443" gives that
  // host and port 8443, and a bare host keeps 443.
  size_t colon = authority.find(':');
  host = lowercasedAscii(authority.substr(0, colon));
  port = 443;
  if (colon == std::string_view::npos)
    return !host.empty();
  std::string_view digits = authority.substr(colon + 1);
  // The five-digit cap rejects long digit strings before parsing. Values such as 70000 pass it and
  // then fail the range test.
  if (digits.empty() || digits.size() > 5)
    return false;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return !host.empty() && ec == std::errc() && end == digits.data() + digits.size() && port >= 1 &&
         port <= 65535;
}

}  // namespace

const std::vector<EndpointRoute>& builtinEndpointRoutes() {
  static const std::vector<EndpointRoute> routes = {
      {"openai", "api.openai.com"},
      {"anthropic", "api.anthropic.com"},
      {"cohere", "api.cohere.com"},
      {"mistral", "api.mistral.ai"},
      {"gemini", "generativelanguage.googleapis.com"},
      {"together", "api.together.xyz"},
      {"groq", "api.groq.com"},
      {"perplexity", "api.perplexity.ai"},
      {"fireworks", "api.fireworks.ai"},
      {"openrouter", "openrouter.ai"},
  };
  return routes;
}

std::optional<std::string_view> endpointPrefixFor(std::string_view host) {
  for (const EndpointRoute& route : builtinEndpointRoutes()) {
    if (route.host == host)
      return route.prefix;
  }
  return std::nullopt;
}

EndpointTarget resolveEndpointTarget(std::string_view target) {
  EndpointTarget result;
  // A lone "/" or any target not starting with "/" stays kUnknownPrefix.
  if (target.size() < 2 || target.front() != '/')
    return result;
  // The first segment ends at the next "/" or at the query.
  size_t segmentEnd = target.find_first_of("/?", 1);
  // For "/openai/v1/chat?x=1", segmentEnd is 7, the segment is "openai" and rest is
  // "/v1/chat?x=1". For "/openai?x=1", rest is "?x=1".
  std::string_view segment = target.substr(
      1, segmentEnd == std::string_view::npos ? std::string_view::npos : segmentEnd - 1);
  std::string_view rest =
      segmentEnd == std::string_view::npos ? std::string_view() : target.substr(segmentEnd);

  if (segment == kHostPrefix) {
    if (rest.empty() || rest.front() != '/')
      return result;
    size_t authorityEnd = rest.find_first_of("/?", 1);
    std::string_view authority = rest.substr(
        1, authorityEnd == std::string_view::npos ? std::string_view::npos : authorityEnd - 1);
    rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    // The kind is set before the checks, so a bad port or a host outside the list reports
    // kNotIntercepted. A bare "/host" has already returned kUnknownPrefix.
    result.kind = EndpointTarget::Kind::kNotIntercepted;
    if (!splitAuthority(authority, result.host, result.port) ||
        !SystemProxy::interceptedDomains().contains(result.host)) {
      return result;
    }
  } else {
    bool found = false;
    for (const EndpointRoute& route : builtinEndpointRoutes()) {
      if (route.prefix == segment) {
        result.host = std::string(route.host);
        found = true;
        break;
      }
    }
    if (!found)
      return result;
  }
  result.kind = EndpointTarget::Kind::kRouted;
  // A bare prefix gives "/", and a prefix followed directly by a query gives "/?x=1".
  if (rest.empty() || rest.front() == '?')
    result.target = "/" + std::string(rest);
  else
    result.target = std::string(rest);
  return result;
}

std::string unroutedReason(std::string_view target, const EndpointTarget& resolved) {
  if (resolved.kind == EndpointTarget::Kind::kNotIntercepted) {
    // When the authority yielded no host, the whole target is quoted instead.
    return "\"" + (resolved.host.empty() ? std::string(target) : resolved.host) +
           "\" is not an AI API host that Kestrune intercepts (see its domain list)";
  }
  std::string routes;
  for (const EndpointRoute& route : builtinEndpointRoutes()) {
    routes.append("/").append(route.prefix).append(", ");
  }
  routes.append("or /host/<intercepted host>");
  // The target is the client's: shown printable only, and cut short.
  std::string shown(target.substr(0, 200));
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
      c = '?';
  }
  return "no route for \"" + shown + "\"; paths start with " + routes;
}

}  // namespace kestrune
