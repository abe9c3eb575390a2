#ifndef KESTRUNE_TESTS_EXTENSION_CLIENT_HELLO_BYTES_H_
#define KESTRUNE_TESTS_EXTENSION_CLIENT_HELLO_BYTES_H_

#include <openssl/ssl.h>

#include <string>

namespace kestrune::testing {

// The first flight of a real OpenSSL client naming `serverName` (none when empty).
inline std::string clientHelloBytes(const std::string& serverName) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(context);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  if (!serverName.empty())
    SSL_set_tlsext_host_name(ssl, serverName.c_str());
  SSL_set_connect_state(ssl);
  SSL_do_handshake(ssl);  // writes the hello, then wants to read
  char* data = nullptr;
  long size = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<size_t>(size));
  SSL_free(ssl);
  SSL_CTX_free(context);
  return hello;
}

}  // namespace kestrune::testing

#endif  // KESTRUNE_TESTS_EXTENSION_CLIENT_HELLO_BYTES_H_
