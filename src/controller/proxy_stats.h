#ifndef KESTRUNE_CONTROLLER_PROXY_STATS_H_
#define KESTRUNE_CONTROLLER_PROXY_STATS_H_

#include <cstdint>

namespace kestrune {

// The two in-memory counters of the panel. They start at zero with each process and are
// never stored.
struct ProxyStats {
  int64_t requestsScanned = 0;    // request records received
  int64_t injectionsBlocked = 0;  // matches (not requests) over the records with detections

  bool operator==(const ProxyStats&) const = default;
};

}  // namespace kestrune

#endif  // KESTRUNE_CONTROLLER_PROXY_STATS_H_
