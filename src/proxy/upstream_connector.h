#ifndef KESTRUNE_PROXY_UPSTREAM_CONNECTOR_H_
#define KESTRUNE_PROXY_UPSTREAM_CONNECTOR_H_

#include <asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <string>

#include "proxy/tls_channel.h"

namespace kestrune {

struct UpstreamProgress;

// Opens the verified TLS connection to the real host on `executor`: resolves and connects
// to `host`:`port`, or to the corporate proxy from the environment, in which case it first
// asks the proxy to tunnel with "CONNECT host:port" and requires a 2xx answer. Then the TLS
// client handshake runs with `host` as server name, verifying the chain against the default
// trust roots and the certificate against `host`. No connect time-out of its own.
//
// A corporate proxy that is this proxy's own listener is ignored (the connection goes
// straight to the host): one whose address resolves to 127.0.0.1, the only address the
// listener is bound to, with `ownPort`, the port it is bound to. Following it would send
// every request back into this proxy without end.
//
// `done` is called on `executor` exactly once: with the connected channel, or with nullptr
// when any step failed or the attempt was cancelled through `progress` (may be null).
// `context` is the client context (see makeClientContext); nullptr fails the attempt.
void connectToUpstreamHost(asio::any_io_executor executor, const std::string& host, int port,
                           std::shared_ptr<asio::ssl::context> context, int ownPort,
                           std::shared_ptr<UpstreamProgress> progress,
                           std::function<void(std::shared_ptr<TlsChannel>)> done);

// An upstream connection attempt of the inspection stage, started for the first request it
// forwards; requests forwarded meanwhile wait for its outcome. Lives on the connection's loop
// and is used from that loop only.
class UpstreamAttempt {
 public:
  using Completion = std::function<void(std::shared_ptr<TlsChannel>)>;

  // `ownPort`: the port of this proxy's listener (see connectToUpstreamHost).
  static std::shared_ptr<UpstreamAttempt> start(asio::any_io_executor executor,
                                                const std::string& host, int port,
                                                std::shared_ptr<asio::ssl::context> context,
                                                int ownPort);

  // `done` gets the outcome (the channel, or nullptr on failure): at once when it is
  // already known, else when it arrives. One consumer only.
  void whenDone(Completion done);

  // Nobody will use the connection (the client went away): the attempt stops where it is
  // (a pending resolve, connect, tunnel exchange or handshake is cancelled and its socket
  // closed) and a connection already made is closed.
  void abandon();

 private:
  void finish(std::shared_ptr<TlsChannel> channel);

  std::shared_ptr<UpstreamProgress> progress;
  bool finished = false;
  bool abandoned = false;
  std::shared_ptr<TlsChannel> result;
  Completion waiting;
};

}  // namespace kestrune

#endif  // KESTRUNE_PROXY_UPSTREAM_CONNECTOR_H_
