#ifndef KESTRUNE_TESTS_PROXY_INTERCEPTION_FIXTURE_H_
#define KESTRUNE_TESTS_PROXY_INTERCEPTION_FIXTURE_H_

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "detection/injection_filter.h"
#include "proxy/tls_proxy.h"
#include "support/managed.h"
#include "support/temp_home.h"
#include "support/test_pki.h"
#include "support/test_upstream.h"
#include "support/tls_test_client.h"
#include "trust/certificate_authority.h"

namespace kestrune::testing {

// A running proxy with a real local CA, the fallback patterns and a test upstream that
// plays the real host. "localhost" is intercepted through the organisation's domain list,
// so the proxy reaches the upstream through the system resolver; the proxy trusts the
// upstream's test root through SSL_CERT_FILE.
class InterceptionTest : public ::testing::Test {
 protected:
  static constexpr const char* kHost = "localhost";

  InterceptionTest();
  ~InterceptionTest() override;

  // Starts the proxy (done by SetUp with the default body limit).
  void startProxy(size_t maxRequestBodyBytes = ProxyServices::kDefaultMaxRequestBodyBytes);
  void startProxyWith(TLSProxy::Limits limits);
  void SetUp() override { startProxy(); }

  // A client through the proxy to the upstream, trusting Kestrune's CA.
  std::unique_ptr<TlsTestClient> connectClient(int upstreamPort, TlsClientOptions options = {});

  // Waits until `count` request records arrived and returns them.
  std::vector<RequestLog> waitForRecords(size_t count);

  TempHome home;
  ScopedEnv noSessionBus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"};
  ScopedEnv noHttpsProxy{"HTTPS_PROXY", std::nullopt};
  ScopedEnv noHttpsProxyLower{"https_proxy", std::nullopt};
  ScopedEnv noHttpProxy{"HTTP_PROXY", std::nullopt};
  ScopedEnv noHttpProxyLower{"http_proxy", std::nullopt};
  ManagedFile managed{home.root() / "managed.json"};
  TestPki pki{home.root() / "pki"};
  TestCertificate upstreamCertificate = pki.issue("upstream", kHost);
  ScopedEnv trustTestRoot{"SSL_CERT_FILE", pki.root().certFile.string()};
  std::shared_ptr<CertificateAuthority> ca;
  std::shared_ptr<const InjectionFilter> filter;
  std::unique_ptr<TLSProxy> proxy;
  StartResult started;
  int proxyPort = 0;

  std::mutex recordsLock;
  std::condition_variable recordsChanged;
  std::vector<RequestLog> records;
};

}  // namespace kestrune::testing

#endif  // KESTRUNE_TESTS_PROXY_INTERCEPTION_FIXTURE_H_
