/*
 * Pumps the upstream TLS stream into the client channel one read at a time: start() issues the
 * first read, and each completed read queues its bytes for the client, reports them and issues the
 * next one. Reading stops after detach(), after an upstream error, or while the client backlog is
 * over kMaxClientBacklog.
 */
#include "proxy/upstream_relay_handler.h"

namespace kestrune {

UpstreamRelayHandler::UpstreamRelayHandler(std::shared_ptr<TlsChannel> upstreamChannel,
                                           std::shared_ptr<TlsChannel> clientChannel,
                                           Observer observer)
    : upstreamChannel(std::move(upstreamChannel)),
      clientChannel(std::move(clientChannel)),
      observer(std::move(observer)) {}

void UpstreamRelayHandler::start() {
  readNext();
}

void UpstreamRelayHandler::readNext() {
  if (detached)
    return;
  if (clientChannel->queuedBytes() > kMaxClientBacklog) {
    // The drain callback holds only a weak reference, so a client that never drains does not keep
    // the handler alive, while the read callback below holds a strong one for as long as its read
    // is pending.
    std::weak_ptr<UpstreamRelayHandler> weak = weak_from_this();
    clientChannel->whenDrained([weak] {
      if (std::shared_ptr<UpstreamRelayHandler> self = weak.lock())
        self->readNext();
    });
    return;
  }
  upstreamChannel->stream().async_read_some(
      asio::buffer(readChunk), [self = shared_from_this()](std::error_code error, size_t count) {
        // detach() may have run while this read was pending; its bytes are then dropped.
        if (self->detached)
          return;
        if (error) {
          // The client still gets every byte already relayed.
          if (self->observer.ended)
            self->observer.ended();
          return;
        }
        std::string_view piece(self->readChunk.data(), count);
        // The piece is copied into its own string because readChunk is overwritten by the next
        // read.
        self->clientChannel->write(std::string(piece));
        if (self->observer.relayed)
          self->observer.relayed(piece);
        self->readNext();
      });
}

}  // namespace kestrune
