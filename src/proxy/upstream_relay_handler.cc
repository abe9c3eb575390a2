#include "proxy/upstream_relay_handler.h"

namespace kestrune {

UpstreamRelayHandler::UpstreamRelayHandler(std::shared_ptr<TlsChannel> upstreamChannel,
                                           std::shared_ptr<TlsChannel> clientChannel)
    : upstreamChannel(std::move(upstreamChannel)), clientChannel(std::move(clientChannel)) {}

void UpstreamRelayHandler::start() {
  readNext();
}

void UpstreamRelayHandler::readNext() {
  upstreamChannel->stream().async_read_some(
      asio::buffer(readChunk), [self = shared_from_this()](std::error_code error, size_t count) {
        if (error) {
          // End of the response stream, a reset, or a failed verification: the pair ends.
          // The client still gets every byte already relayed.
          self->clientChannel->close();
          self->upstreamChannel->close();
          return;
        }
        self->clientChannel->write(std::string(self->readChunk.data(), count));
        self->readNext();
      });
}

}  // namespace kestrune
