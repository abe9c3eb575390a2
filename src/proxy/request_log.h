#ifndef KESTRUNE_PROXY_REQUEST_LOG_H_
#define KESTRUNE_PROXY_REQUEST_LOG_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace kestrune {

// One inspected request, made after the scan and before forwarding.
struct RequestLog {
  std::chrono::system_clock::time_point timestamp;
  std::string targetHost;  // the CONNECT host of the connection
  bool detected = false;   // matchCount > 0
  int matchCount = 0;
  std::vector<std::string> patternNames;
  size_t bodySize = 0;  // body bytes as received from the client, before any redaction
};

// Called once per inspected request on the event-loop thread serving the connection,
// possibly from several threads at once. It must return quickly.
using RequestCallback = std::function<void(const RequestLog&)>;

}  // namespace kestrune

#endif  // KESTRUNE_PROXY_REQUEST_LOG_H_
