/*
 * Sets up each interception test: the constructor lists the intercepted host, installs the CA and
 * builds the filter, and SetUp starts the proxy. The proxy's log callback appends records under
 * recordsLock, and waitForRecords reads them under the same lock. The destructor closes the
 * listening channel before shutting the proxy down.
 */
#include "proxy/interception_fixture.h"

namespace kestrune::testing {

InterceptionTest::InterceptionTest() {
  managed.write(R"({"additionalDomains": ["localhost"]})");
  ca = std::make_shared<CertificateAuthority>();
  EXPECT_TRUE(ca->installCA());
  filter = std::make_shared<InjectionFilter>(InjectionFilter::fallbackPatterns());
}

InterceptionTest::~InterceptionTest() {
  if (started)
    started.channel->close();
  if (proxy)
    proxy->shutdown();
}

void InterceptionTest::startProxy(size_t maxRequestBodyBytes) {
  TLSProxy::Limits limits;
  limits.maxRequestBodyBytes = maxRequestBodyBytes;
  startProxyWith(limits);
}

void InterceptionTest::startProxyWith(TLSProxy::Limits limits) {
  proxy = std::make_unique<TLSProxy>(
      ca, filter, 0,
      [this](const RequestLog& log) {
        {
          std::lock_guard<std::mutex> guard(recordsLock);
          records.push_back(log);
        }
        recordsChanged.notify_all();
      },
      limits);
  started = proxy->start();
  // ASSERT_TRUE returns from this void method on failure, so proxyPort stays 0.
  ASSERT_TRUE(started) << started.errorDescription;
  proxyPort = started.channel->port();
}

std::unique_ptr<TlsTestClient> InterceptionTest::connectClient(int upstreamPort,
                                                               TlsClientOptions options) {
  // A trust file set by the caller wins; otherwise the CA's file is used, or an empty path when it
  // reports none.
  if (options.trustedCaFile.empty()) {
    options.trustedCaFile = ca->caCertFilePath().value_or("");
  }
  return std::make_unique<TlsTestClient>(proxyPort, kHost, upstreamPort, options);
}

std::vector<RequestLog> InterceptionTest::waitForRecords(size_t count) {
  std::unique_lock<std::mutex> guard(recordsLock);
  // After ten seconds the records are returned anyway, possibly fewer than count, so callers must
  // check the size.
  recordsChanged.wait_for(guard, std::chrono::seconds(10), [&] { return records.size() >= count; });
  return records;
}

}  // namespace kestrune::testing
