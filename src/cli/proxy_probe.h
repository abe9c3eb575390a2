#ifndef KESTRUNE_CLI_PROXY_PROBE_H_
#define KESTRUNE_CLI_PROXY_PROBE_H_

namespace kestrune::cli {

// Whether a Kestrune proxy answers on 127.0.0.1:`port`: its status response to a plain
// GET names the service "Kestrune". Waits at most about a second.
bool kestruneProxyAnswers(int port);

}  // namespace kestrune::cli

#endif  // KESTRUNE_CLI_PROXY_PROBE_H_
