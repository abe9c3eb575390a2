#ifndef KESTRUNE_EXTENSION_CLIENT_HELLO_H_
#define KESTRUNE_EXTENSION_CLIENT_HELLO_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kestrune {

// What the first bytes of a TLS connection say about the server name.
struct ClientHelloScan {
  enum class Status {
    needMore,       // a valid prefix of a ClientHello; read more and scan again
    serverName,     // a complete ClientHello with a host-name server_name entry
    noServerName,   // a complete ClientHello without one
    notClientHello  // not TLS, not a ClientHello, malformed, or over the size bound
  };

  Status status = Status::needMore;
  std::string serverName;  // set for Status::serverName only
};

// The largest ClientHello (handshake message, header included) we wait for. Larger ones
// are treated as malformed.
inline constexpr size_t kMaxClientHelloSize = 16 * 1024;

// Scans `bytes`, the first bytes a client sent, as TLS records carrying a ClientHello
// (possibly split over several handshake records). A pure function of its input; never
// reads past the span. The server name is the first host_name entry of the server_name
// extension and must be 1-255 bytes of letters, digits, '-', '_' and '.'; anything else
// there makes the hello malformed.
ClientHelloScan scanClientHello(std::span<const uint8_t> bytes);

}  // namespace kestrune

#endif  // KESTRUNE_EXTENSION_CLIENT_HELLO_H_
