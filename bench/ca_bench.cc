// Cost of a leaf certificate: a first request for a host (an EC P-256 key signed in process)
// against a request the cache answers. Runs in a throw-away home and temporary
// directory, with the CA key held in memory and no trust store touched.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "trust/certificate_authority.h"

namespace {

namespace fs = std::filesystem;
using kestrune::CertificateAuthority;

// Keeps the CA key in a member optional: loadKey returns nothing until storeKey has run, and
// deleteKey empties it again.
class MemorySecretStore : public kestrune::SecretStore {
 public:
  std::optional<std::string> loadKey() override { return key; }
  bool storeKey(const std::string& pem) override {
    key = pem;
    return true;
  }
  void deleteKey() override { key.reset(); }

 private:
  std::optional<std::string> key;
};

// Reports every trust call as succeeded and does nothing on distrust.
class NoTrustStore : public kestrune::TrustStore {
 public:
  bool trust(const fs::path&) override { return true; }
  void distrust(const fs::path&) override {}
};

// Set only while RunSpecifiedBenchmarks runs in main, then cleared, because it points at an object
// on main's stack.
CertificateAuthority* authority = nullptr;

void BM_LeafIssuance(benchmark::State& state) {
  // Static, so the count carries across runs of this benchmark and every iteration asks for a new
  // host (bench-0.example, then bench-1.example), which the cache cannot answer.
  static std::atomic<int> counter{0};
  for (auto _ : state) {
    std::string host = "bench-" + std::to_string(counter++) + ".example";
    auto leaf = authority->leafCertAndKey(host);
    if (!leaf) {
      state.SkipWithError("issuance failed");
      break;
    }
    benchmark::DoNotOptimize(leaf);
  }
}
BENCHMARK(BM_LeafIssuance)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

void BM_CachedLeaf(benchmark::State& state) {
  // The first call issues and caches the leaf outside the timed loop, so every timed call for the
  // same host is answered from the cache.
  if (!authority->leafCertAndKey("cached.example")) {
    state.SkipWithError("issuance failed");
    return;
  }
  for (auto _ : state) {
    auto leaf = authority->leafCertAndKey("cached.example");
    benchmark::DoNotOptimize(leaf);
  }
}
BENCHMARK(BM_CachedLeaf)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // mkdtemp replaces the trailing XXXXXX in place, so afterwards pattern holds the path of the
  // directory it created.
  std::string pattern = (fs::temp_directory_path() / "kestrune-ca-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::path root = pattern;
  fs::create_directories(root / "tmp");
  // These are set before the authority is built, so whatever it reads from them points inside
  // root.
  setenv("HOME", root.c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("TMPDIR", (root / "tmp").c_str(), 1);

  int status = 0;
  {
    // Scoped in its own block so the authority is destroyed before Shutdown and before root is
    // removed.
    CertificateAuthority ca(
        CertificateAuthority::Dependencies{std::make_shared<MemorySecretStore>(),
                                           std::make_shared<NoTrustStore>(),
                                           kestrune::runProcess,
                                           {}});
    if (ca.installCA()) {
      authority = &ca;
      benchmark::RunSpecifiedBenchmarks();
      authority = nullptr;
    } else {
      std::fprintf(stderr, "cannot create the CA with /usr/bin/openssl\n");
      status = 1;
    }
  }
  benchmark::Shutdown();
  std::error_code ignored;
  // Passing an error code makes remove_all report failure there instead of throwing.
  fs::remove_all(root, ignored);
  return status;
}
