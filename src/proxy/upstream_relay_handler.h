#ifndef KESTRUNE_PROXY_UPSTREAM_RELAY_HANDLER_H_
#define KESTRUNE_PROXY_UPSTREAM_RELAY_HANDLER_H_

#include <array>
#include <memory>

#include "proxy/tls_channel.h"

namespace kestrune {

// Copies every byte the real host sends to the client, unchanged and as it arrives: the
// response is never buffered whole or parsed. When the upstream connection ends, for any
// reason, the client connection is closed too.
class UpstreamRelayHandler : public std::enable_shared_from_this<UpstreamRelayHandler> {
 public:
  UpstreamRelayHandler(std::shared_ptr<TlsChannel> upstreamChannel,
                       std::shared_ptr<TlsChannel> clientChannel);

  void start();

  TlsChannel& upstream() { return *upstreamChannel; }

 private:
  void readNext();

  std::shared_ptr<TlsChannel> upstreamChannel;
  std::shared_ptr<TlsChannel> clientChannel;
  std::array<char, 16 * 1024> readChunk;
};

}  // namespace kestrune

#endif  // KESTRUNE_PROXY_UPSTREAM_RELAY_HANDLER_H_
