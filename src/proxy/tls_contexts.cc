#include "proxy/tls_contexts.h"

#include <openssl/ssl.h>

#include <map>
#include <mutex>
#include <string>

namespace kestrune {

namespace {

// Sessions of verified upstream connections by "host:port", so that the next connection to
// the same host resumes instead of running a full handshake again (the certificate was
// verified for that host when the session was made). Each session is used once, as TLS 1.3
// asks of clients; every connection brings fresh ones. Owned by its SSL_CTX.
class SessionStore {
 public:
  static constexpr size_t kLimit = 200;

  ~SessionStore() {
    for (auto& [key, session] : sessions) {
      SSL_SESSION_free(session);
    }
  }

  // Takes over the caller's reference.
  void put(const std::string& key, SSL_SESSION* session) {
    std::lock_guard<std::mutex> guard(lock);
    auto found = sessions.find(key);
    if (found != sessions.end()) {
      SSL_SESSION_free(found->second);
      found->second = session;
      return;
    }
    if (sessions.size() >= kLimit) {
      SSL_SESSION_free(sessions.begin()->second);
      sessions.erase(sessions.begin());
    }
    sessions.emplace(key, session);
  }

  // The stored session for `key` (the caller owns the reference), or nullptr.
  SSL_SESSION* take(const std::string& key) {
    std::lock_guard<std::mutex> guard(lock);
    auto found = sessions.find(key);
    if (found == sessions.end()) {
      return nullptr;
    }
    SSL_SESSION* session = found->second;
    sessions.erase(found);
    if (SSL_SESSION_is_resumable(session) != 1) {
      SSL_SESSION_free(session);
      return nullptr;
    }
    return session;
  }

 private:
  std::mutex lock;
  std::map<std::string, SSL_SESSION*> sessions;
};

void freeSessionStore(void*, void* store, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<SessionStore*>(store);
}

void freeSessionKey(void*, void* key, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(key);
}

int sessionStoreIndex() {
  static const int index =
      SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &freeSessionStore);
  return index;
}

int sessionKeyIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &freeSessionKey);
  return index;
}

// OpenSSL hands over each new session of a verified connection; we keep it (return 1).
int keepSession(SSL* ssl, SSL_SESSION* session) {
  auto* store =
      static_cast<SessionStore*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), sessionStoreIndex()));
  auto* key = static_cast<std::string*>(SSL_get_ex_data(ssl, sessionKeyIndex()));
  if (store == nullptr || key == nullptr) {
    return 0;
  }
  store->put(*key, session);
  return 1;
}

}  // namespace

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
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(native, &keepSession);
  SSL_CTX_set_ex_data(native, sessionStoreIndex(), new SessionStore());
  return context;
}

bool configureClientStream(SSL* ssl, const std::string& host, int port) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // An address literal is checked against the certificate's IP entries and sent without
  // SNI, which carries names only.
  bool configured =
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1 ||
      (SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1);
  if (!configured) {
    return false;
  }
  auto* store =
      static_cast<SessionStore*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), sessionStoreIndex()));
  if (store != nullptr) {
    auto* key = new std::string(host + ":" + std::to_string(port));
    SSL_set_ex_data(ssl, sessionKeyIndex(), key);
    if (SSL_SESSION* session = store->take(*key)) {
      SSL_set_session(ssl, session);
      SSL_SESSION_free(session);
    }
  }
  return true;
}

}  // namespace kestrune
