#include "trust/certificate_authority.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "platform/app_paths.h"
#include "platform/console.h"
#include "platform/file_util.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

constexpr char kCASubject[] = "/CN=Kestrune Proxy CA/O=Kestrune";
constexpr char kCertificateBegin[] = "-----BEGIN CERTIFICATE-----";
constexpr char kCertificateEnd[] = "-----END CERTIFICATE-----";

// Only ASCII letters, digits, dots and hyphens may reach openssl's subject and the
// extension file; anything else (an IPv6 literal, an underscore, a space) is refused.
bool isIssuableHost(const std::string& host) {
  if (host.empty()) {
    return false;
  }
  for (char c : host) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '.' || c == '-';
    if (!allowed) {
      return false;
    }
  }
  return true;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

// Strict Base64: whole groups of four, padding only at the very end, no other characters.
std::optional<std::string> decodeBase64(const std::string& text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int padding = 0;
    uint32_t group = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=' && last && j >= 2) {
        ++padding;
        group <<= 6;
        continue;
      }
      int value = base64Value(c);
      if (value < 0 || padding > 0) {
        return std::nullopt;
      }
      group = (group << 6) | static_cast<uint32_t>(value);
    }
    out.push_back(static_cast<char>((group >> 16) & 0xFF));
    if (padding < 2)
      out.push_back(static_cast<char>((group >> 8) & 0xFF));
    if (padding < 1)
      out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

void removeAll(std::string& text, const std::string& what) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.erase(at, what.size());
  }
}

// The DER bytes of a PEM certificate: boundaries and line feeds removed, the rest strict
// Base64 (a carriage return left in it makes the conversion fail).
std::optional<std::string> certificateDER(std::string pem) {
  removeAll(pem, kCertificateBegin);
  removeAll(pem, kCertificateEnd);
  removeAll(pem, "\n");
  return decodeBase64(pem);
}

}  // namespace

CertificateAuthority::CertificateAuthority()
    : CertificateAuthority(Dependencies{
          std::make_shared<LibsecretStore>(),
          std::make_shared<NssTrustStore>(),
          runProcess,
          {},
      }) {}

CertificateAuthority::CertificateAuthority(Dependencies deps) : deps(std::move(deps)) {
  loadExisting();
}

fs::path CertificateAuthority::caKeyPath() {
  return applicationDataDirectory() / "ca.key";
}

fs::path CertificateAuthority::caCertPath() {
  return applicationDataDirectory() / "ca.pem";
}

bool CertificateAuthority::isInstalled() const {
  std::lock_guard guard(lock);
  return issuer != nullptr;
}

std::optional<std::string> CertificateAuthority::loadProblem() const {
  std::lock_guard guard(lock);
  return _loadProblem;
}

std::optional<fs::path> CertificateAuthority::caCertFilePath() const {
  std::lock_guard guard(lock);
  if (!issuer) {
    return std::nullopt;
  }
  return caCertPath();
}

std::optional<fs::path> CertificateAuthority::caBundleFilePath() const {
  if (!isInstalled()) {
    return std::nullopt;
  }
  fs::path bundle = caBundlePathFor(caCertPath());
  std::error_code error;
  if (!fs::is_regular_file(bundle, error)) {
    return std::nullopt;
  }
  return bundle;
}

size_t CertificateAuthority::cachedLeafCount() const {
  std::lock_guard guard(lock);
  return leafCache.size();
}

bool CertificateAuthority::runOpenssl(const std::vector<std::string>& arguments) const {
  return deps.processRunner(kOpensslPath, arguments, ProcessOptions{}).succeeded();
}

std::optional<std::string> CertificateAuthority::loadKeyFromKeychain() {
  return deps.secretStore->loadKey();
}

bool CertificateAuthority::storeKeyInKeychain(const std::string& keyPEM) {
  return deps.secretStore->storeKey(keyPEM);
}

void CertificateAuthority::deleteKeyFromKeychain() {
  deps.secretStore->deleteKey();
}

void CertificateAuthority::moveKeyIntoKeychain(const std::string& keyPEM, const fs::path& keyFile) {
  if (storeKeyInKeychain(keyPEM)) {
    std::error_code ignored;
    fs::remove(keyFile, ignored);
    return;
  }
  if (!reportedStoreFailure) {
    reportedStoreFailure = true;
    printLine("[kestrune] Secret store unavailable; CA key kept in " + keyFile.string());
  }
}

void CertificateAuthority::loadExisting() {
  std::lock_guard guard(lock);
  std::optional<std::string> key = loadKeyFromKeychain();
  if (!key) {
    // Older layout, or a key the secret store could not take last time.
    fs::path keyFile = caKeyPath();
    key = readFile(keyFile);
    if (!key) {
      return;
    }
    moveKeyIntoKeychain(*key, keyFile);
  }
  std::optional<std::string> cert = readFile(caCertPath());
  if (!cert) {
    return;
  }
  LeafIssuer::LoadError error{};
  issuer = LeafIssuer::load(*cert, *key, &error);
  if (!issuer) {
    _loadProblem = LeafIssuer::describe(error);
  }
}

bool CertificateAuthority::installCA() {
  {
    std::lock_guard guard(lock);
    if (issuer) {
      return true;
    }
  }

  fs::path keyFile = caKeyPath();
  fs::path certFile = caCertPath();
  std::error_code ignored;
  if (loadProblem()) {
    // Kept for whoever wants to see what was refused; a new CA takes its place.
    fs::rename(certFile, fs::path(certFile) += ".rejected", ignored);
  }
  if (!runOpenssl({"req", "-x509", "-new", "-newkey", "rsa:2048", "-keyout", keyFile.string(),
                   "-out", certFile.string(), "-days", "3650", "-nodes", "-subj", kCASubject,
                   "-addext", "basicConstraints=critical,CA:TRUE,pathlen:0", "-addext",
                   "keyUsage=critical,keyCertSign,cRLSign"})) {
    return false;
  }
  fs::permissions(keyFile, fs::perms::owner_read | fs::perms::owner_write, ignored);

  std::optional<std::string> key = readFile(keyFile);
  if (!key) {
    return false;
  }
  std::optional<std::string> cert = readFile(certFile);
  if (!cert) {
    return false;
  }

  moveKeyIntoKeychain(*key, keyFile);

  std::optional<std::string> der = certificateDER(*cert);
  if (!der || der->empty()) {
    return false;
  }
  if (!deps.trustStore->trust(certFile)) {
    return false;
  }

  std::shared_ptr<const LeafIssuer> created = LeafIssuer::load(*cert, *key, nullptr);
  if (!created) {
    return false;
  }

  std::lock_guard guard(lock);
  issuer = std::move(created);
  _loadProblem.reset();
  ++generation;
  return true;
}

void CertificateAuthority::uninstallCA() {
  fs::path certFile = caCertPath();
  {
    std::lock_guard guard(lock);
    issuer.reset();
    _loadProblem.reset();
    leafCache.clear();
    ++generation;
  }
  // Trust entries are found by their nickname, not by the certificate, so they are removed
  // even when the certificate was never loaded (after a refused trust change, say).
  deps.trustStore->distrust(certFile);
  deleteKeyFromKeychain();
  std::error_code ignored;
  fs::remove(caKeyPath(), ignored);
  fs::remove(certFile, ignored);
}

std::optional<CertificateAndKey> CertificateAuthority::leafCertAndKey(const std::string& host) {
  std::shared_ptr<const LeafIssuer> issuing;
  uint64_t issuingGeneration;
  {
    std::lock_guard guard(lock);
    if (auto found = leafCache.find(host); found != leafCache.end()) {
      return found->second;
    }
    issuing = issuer;
    issuingGeneration = generation;
  }
  if (!issuing) {
    return std::nullopt;
  }
  if (!isIssuableHost(host)) {
    return std::nullopt;
  }
  if (deps.beforeLeafIssue) {
    deps.beforeLeafIssue(host);
  }
  std::optional<CertificateAndKey> issued = issuing->issue(host);
  if (!issued) {
    return std::nullopt;
  }
  CertificateAndKey pair = std::move(*issued);

  {
    std::lock_guard guard(lock);
    if (generation != issuingGeneration) {
      return pair;  // signed by a CA that is gone or replaced: hand it out, never cache it
    }
    if (leafCache.size() >= kLeafCacheLimit) {
      // Make room for one more, dropping entries in the map's own order.
      size_t excess = leafCache.size() - (kLeafCacheLimit - 1);
      for (size_t i = 0; i < excess; ++i) {
        leafCache.erase(leafCache.begin());
      }
    }
    leafCache[host] = pair;
  }
  return pair;
}

std::optional<CertificateAndKey> CertificateAuthority::cachedLeaf(const std::string& host) const {
  std::lock_guard guard(lock);
  if (auto found = leafCache.find(host); found != leafCache.end()) {
    return found->second;
  }
  return std::nullopt;
}

CertificateAuthority::~CertificateAuthority() {
  {
    std::lock_guard guard(lock);
    stopping = true;
  }
  workers.reset();
}

void CertificateAuthority::issueLeaf(const std::string& host, LeafCompletion done) {
  queueIssue(host, std::move(done), Priority::kWaiting);
}

void CertificateAuthority::queueIssue(const std::string& host, LeafCompletion done,
                                      Priority priority) {
  {
    std::lock_guard guard(lock);
    auto [pending, first] = pendingIssues.try_emplace(host);
    if (done) {
      pending->second.completions.push_back(std::move(done));
    }
    if (!first) {
      // Joins the issuance under way or queued; a queued pre-issuance that somebody now
      // waits for moves up.
      if (priority == Priority::kWaiting && !pending->second.started) {
        auto queued = std::find(backgroundQueue.begin(), backgroundQueue.end(), host);
        if (queued != backgroundQueue.end()) {
          backgroundQueue.erase(queued);
          waitingQueue.push_back(host);
        }
      } else {
        return;
      }
    } else {
      (priority == Priority::kWaiting ? waitingQueue : backgroundQueue).push_back(host);
    }
  }
  std::call_once(workersCreated, [this] {
    workers =
        std::make_unique<WorkerPool>(std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 4));
  });
  workers->post([this] { runQueuedIssues(); });
}

void CertificateAuthority::runQueuedIssues() {
  while (true) {
    std::string host;
    bool background = false;
    {
      std::lock_guard guard(lock);
      if (stopping) {
        return;
      }
      if (!waitingQueue.empty()) {
        host = std::move(waitingQueue.front());
        waitingQueue.pop_front();
      } else if (!backgroundQueue.empty() && !backgroundRunning) {
        host = std::move(backgroundQueue.front());
        backgroundQueue.pop_front();
        background = backgroundRunning = true;
      } else {
        return;  // nothing, or only pre-issuances while one runs: the worker stays free
      }
      pendingIssues[host].started = true;
    }
    std::optional<CertificateAndKey> pair = leafCertAndKey(host);
    std::vector<LeafCompletion> completions;
    {
      std::lock_guard guard(lock);
      auto pending = pendingIssues.find(host);
      completions = std::move(pending->second.completions);
      pendingIssues.erase(pending);
      if (background) {
        backgroundRunning = false;
      }
    }
    for (LeafCompletion& completion : completions) {
      completion(pair);
    }
  }
}

void CertificateAuthority::preissueLeaves(const std::vector<std::string>& hosts) {
  if (!isInstalled()) {
    return;
  }
  for (const std::string& host : hosts) {
    if (isIssuableHost(host) && !cachedLeaf(host)) {
      queueIssue(host, nullptr, Priority::kBackground);
    }
  }
}

}  // namespace kestrune
