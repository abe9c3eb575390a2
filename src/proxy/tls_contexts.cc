#include "proxy/tls_contexts.h"

#include <openssl/ssl.h>

namespace kestrune {

std::shared_ptr<asio::ssl::context> makeServerContext(std::string_view certificatePem,
                                                      std::string_view keyPem) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
    return nullptr;
  }
  std::error_code error;
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression,
                       error);
  context->use_certificate(asio::buffer(certificatePem.data(), certificatePem.size()),
                           asio::ssl::context::pem, error);
  if (error)
    return nullptr;
  context->use_private_key(asio::buffer(keyPem.data(), keyPem.size()), asio::ssl::context::pem,
                           error);
  if (error)
    return nullptr;
  if (SSL_CTX_check_private_key(native) != 1) {
    return nullptr;
  }
  context->set_verify_mode(asio::ssl::verify_none, error);
  return context;
}

std::shared_ptr<asio::ssl::context> makeClientContext() {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  std::error_code error;
  context->set_default_verify_paths(error);
  if (error)
    return nullptr;
  context->set_verify_mode(asio::ssl::verify_peer, error);
  if (error)
    return nullptr;
  return context;
}

bool configureClientStream(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // An address literal is checked against the certificate's IP entries and sent without
  // SNI, which carries names only.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1) {
    return true;
  }
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

}  // namespace kestrune
