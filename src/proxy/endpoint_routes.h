#ifndef KESTRUNE_PROXY_ENDPOINT_ROUTES_H_
#define KESTRUNE_PROXY_ENDPOINT_ROUTES_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// The base-URL endpoint: plain HTTP on the loopback listener, for clients that take a base
// URL instead of a proxy (the official SDKs' *_BASE_URL variables). The first segment of a
// request target names the AI host the request is for:
//   /openai/v1/chat/completions      → https://api.openai.com/v1/chat/completions
//   /host/llm.corp.example/v1/x      → https://llm.corp.example/v1/x
//   /host/llm.corp.example:8443/v1/x → https://llm.corp.example:8443/v1/x
// "/host/<host>[:port]" takes exactly the hosts a CONNECT may be intercepted for (the
// built-in hosts and the organisation's additional domains, compared in lower case), and
// any port, as a CONNECT does: the endpoint reaches nothing a CONNECT could not.

// One built-in prefix (without its slash) and the host it stands for.
struct EndpointRoute {
  std::string_view prefix;
  std::string_view host;
};

// The prefix of every built-in provider host, in a fixed order (OpenAI first).
const std::vector<EndpointRoute>& builtinEndpointRoutes();

// The prefix of `host` among the built-in ones ("openai" for "api.openai.com"), if any.
std::optional<std::string_view> endpointPrefixFor(std::string_view host);

// Where one request target of the endpoint goes.
struct EndpointTarget {
  enum class Kind {
    kRouted,          // host, port and target are set
    kUnknownPrefix,   // the first segment names no route
    kNotIntercepted,  // "/host/<host>" for a host Kestrune does not intercept, or a bad port
  };
  Kind kind = Kind::kUnknownPrefix;
  std::string host;  // lower case
  int port = 443;
  std::string target;  // the rest of the target, starting with "/" (a bare prefix gives "/")
};

// Resolves an origin-form request target ("/<prefix>/..."). Anything else (an absolute
// URL, "*", an empty first segment) is an unknown prefix. Reads the organisation's domain
// list only for the "/host/" form. Safe from any thread.
EndpointTarget resolveEndpointTarget(std::string_view target);

// One line saying why `target` (resolved as `resolved`, not routed) goes nowhere, naming
// the routes there are.
std::string unroutedReason(std::string_view target, const EndpointTarget& resolved);

}  // namespace kestrune

#endif  // KESTRUNE_PROXY_ENDPOINT_ROUTES_H_
