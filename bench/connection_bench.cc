// Time from TCP connect to the first response byte: straight to a local TLS upstream, and
// through the proxy for a host whose leaf is already issued (as the built-in hosts are,
// pre-issued at start) and for a host seen for the first time. Runs in a throw-away home;
// "localhost" is intercepted through the organisation's domain list and the upstream is
// trusted through SSL_CERT_FILE, as in the tests.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "proxy/tls_proxy.h"
#include "support/loopback.h"
#include "support/managed.h"
#include "support/temp_home.h"
#include "support/test_pki.h"
#include "support/test_upstream.h"
#include "trust/certificate_authority.h"

namespace {

using namespace kestrune;
using testing::LoopbackClient;

const std::string kRequest = "GET /v1/models HTTP/1.1\r\nHost: localhost\r\n\r\n";

class NoTrustStore : public TrustStore {
 public:
  bool trust(const std::filesystem::path&) override { return true; }
  void distrust(const std::filesystem::path&) override {}
};

class MemorySecretStore : public SecretStore {
 public:
  std::optional<std::string> loadKey() override { return key; }
  bool storeKey(const std::string& pem) override {
    key = pem;
    return true;
  }
  void deleteKey() override { key.reset(); }
  std::optional<std::string> key;
};

struct World {
  testing::TempHome home;
  testing::ManagedFile managed{home.root() / "managed.json"};
  testing::TestPki pki{home.root() / "pki"};
  testing::TestCertificate upstreamCertificate = pki.issue("upstream", "localhost");
  testing::ScopedEnv trust{"SSL_CERT_FILE", pki.root().certFile.string()};
  std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
  testing::TestUpstream upstream{upstreamCertificate};

  World() { managed.write(R"({"additionalDomains": ["localhost"]})"); }

  std::shared_ptr<CertificateAuthority> newAuthority() {
    auto ca = std::make_shared<CertificateAuthority>(CertificateAuthority::Dependencies{
        secrets, std::make_shared<NoTrustStore>(), runProcess, {}});
    ca->installCA();
    return ca;
  }
};

World& world() {
  static World* instance = new World();
  return *instance;
}

// Handshakes on `fd` for `host`, trusting `caFile`, sends one request and reads the first
// response byte.
bool requestOverTls(int fd, const std::string& caFile) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(context, caFile.c_str(), nullptr);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(context);
  SSL_set_tlsext_host_name(ssl, "localhost");
  SSL_set1_host(ssl, "localhost");
  SSL_set_fd(ssl, fd);
  char first = 0;
  bool ok = SSL_connect(ssl) == 1 &&
            SSL_write(ssl, kRequest.data(), static_cast<int>(kRequest.size())) > 0 &&
            SSL_read(ssl, &first, 1) == 1;
  SSL_free(ssl);
  SSL_CTX_free(context);
  return ok;
}

bool viaProxy(int proxyPort, const std::string& caFile) {
  LoopbackClient client(proxyPort);
  client.send("CONNECT localhost:" + std::to_string(world().upstream.port()) + " HTTP/1.1\r\n\r\n");
  if (client.receiveExactly(39).size() != 39)
    return false;
  return requestOverTls(client.descriptor(), caFile);
}

void BM_DirectFreshTls(benchmark::State& state) {
  std::string root = world().pki.root().certFile.string();
  for (auto _ : state) {
    LoopbackClient client(world().upstream.port());
    if (!requestOverTls(client.descriptor(), root))
      state.SkipWithError("direct request failed");
  }
}
BENCHMARK(BM_DirectFreshTls)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProxyIssuedHost(benchmark::State& state) {
  auto ca = world().newAuthority();
  ca->leafCertAndKey("localhost");  // pre-issued, as the built-in hosts are at start
  TLSProxy proxy(ca, nullptr, 0, nullptr);
  StartResult started = proxy.start();
  std::string caFile = ca->caCertFilePath()->string();
  for (auto _ : state) {
    if (!viaProxy(started.channel->port(), caFile))
      state.SkipWithError("proxied request failed");
  }
  started.channel->close();
}
BENCHMARK(BM_ProxyIssuedHost)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProxyNewHost(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto ca = world().newAuthority();  // a fresh authority has no leaf cached
    TLSProxy proxy(ca, nullptr, 0, nullptr);
    StartResult started = proxy.start();
    std::string caFile = ca->caCertFilePath()->string();
    state.ResumeTiming();
    if (!viaProxy(started.channel->port(), caFile))
      state.SkipWithError("proxied request failed");
    state.PauseTiming();
    started.channel->close();
    proxy.shutdown();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ProxyNewHost)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
