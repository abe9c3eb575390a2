#ifndef KESTRUNE_PROXY_TLS_CONTEXTS_H_
#define KESTRUNE_PROXY_TLS_CONTEXTS_H_

#include <asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <string_view>

namespace kestrune {

// A TLS server context presenting one leaf certificate (alone, no chain) with its key,
// both PEM (the key as PKCS#8 or in the traditional form). TLS 1.2 at least, no ALPN
// protocol selected, no client certificates requested. Nothing when the certificate or key
// does not load or the two do not belong together.
std::shared_ptr<asio::ssl::context> makeServerContext(std::string_view certificatePem,
                                                      std::string_view keyPem);

// A TLS client context with the default trust roots (so SSL_CERT_FILE and SSL_CERT_DIR
// apply as OpenSSL documents them), full chain verification and no ALPN. The host name to
// verify and send as SNI is set per connection (configureClientStream). It keeps the
// sessions of its verified connections for resumption.
std::shared_ptr<asio::ssl::context> makeClientContext();

// Sets the name the server must prove (chain and host name verified), sends it as SNI, and
// offers a session kept from an earlier verified connection to `host`:`port` when there is
// one. False when OpenSSL refuses the name.
bool configureClientStream(SSL* ssl, const std::string& host, int port);

}  // namespace kestrune

#endif  // KESTRUNE_PROXY_TLS_CONTEXTS_H_
