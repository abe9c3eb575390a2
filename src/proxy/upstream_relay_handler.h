#ifndef KESTRUNE_PROXY_UPSTREAM_RELAY_HANDLER_H_
#define KESTRUNE_PROXY_UPSTREAM_RELAY_HANDLER_H_

#include <array>
#include <functional>
#include <memory>
#include <string_view>

#include "proxy/tls_channel.h"

namespace kestrune {

// Copies every byte the real host sends to the client, unchanged and as it arrives: the
// response is never buffered whole or altered. Reading pauses while more than
// kMaxClientBacklog bytes wait to be written to a slow client. The inspection stage is told
// of each piece relayed (after it was queued for the client) and of the end of the upstream
// connection; it decides how the pair closes.
class UpstreamRelayHandler : public std::enable_shared_from_this<UpstreamRelayHandler> {
 public:
  static constexpr size_t kMaxClientBacklog = 4 * 1024 * 1024;

  struct Observer {
    std::function<void(std::string_view)> relayed;
    std::function<void()> ended;  // end of stream, reset or failed verification
  };

  UpstreamRelayHandler(std::shared_ptr<TlsChannel> upstreamChannel,
                       std::shared_ptr<TlsChannel> clientChannel, Observer observer);

  void start();

  // Relays nothing more: what the host still sends is dropped and the observer is not called
  // again (for an upstream connection being closed while the client's stays open).
  void detach() { detached = true; }

  TlsChannel& upstream() { return *upstreamChannel; }

 private:
  void readNext();

  std::shared_ptr<TlsChannel> upstreamChannel;
  std::shared_ptr<TlsChannel> clientChannel;
  Observer observer;
  std::array<char, 16 * 1024> readChunk;
  bool detached = false;
};

}  // namespace kestrune

#endif  // KESTRUNE_PROXY_UPSTREAM_RELAY_HANDLER_H_
