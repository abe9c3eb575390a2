#ifndef KESTRUNE_PROXY_REQUEST_LOG_H_
#define KESTRUNE_PROXY_REQUEST_LOG_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace kestrune {

// One inspected request, made after the scan and before forwarding; or one request the
// proxy refused to forward (refusedStatus set), made when it decided so.
struct RequestLog {
  std::chrono::system_clock::time_point timestamp;
  std::string targetHost;  // the CONNECT host of the connection, or the endpoint route's host
  bool detected = false;   // matchCount > 0
  int matchCount = 0;
  std::vector<std::string> patternNames;
  size_t bodySize = 0;  // body bytes as received from the client, before any redaction
  // For a refused request: the status the client was answered with (413, 415, 431, 501,
  // ...) and why, in one line. The request was not forwarded. 0 for forwarded requests.
  int refusedStatus = 0;
  std::string refusalReason;
  // The request came in through the loopback base-URL endpoint, not a CONNECT tunnel.
  bool throughEndpoint = false;
};

// Called once per inspected request on the event-loop thread serving the connection,
// possibly from several threads at once. It must return quickly.
using RequestCallback = std::function<void(const RequestLog&)>;

}  // namespace kestrune

#endif  // KESTRUNE_PROXY_REQUEST_LOG_H_
