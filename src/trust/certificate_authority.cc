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

CertificateAuthority::CertificateAuthority(LoadMode mode)
    : CertificateAuthority(
          Dependencies{
              std::make_shared<LibsecretStore>(),
              std::make_shared<NssTrustStore>(),
              runProcess,
              {},
          },
          mode) {}

CertificateAuthority::CertificateAuthority(Dependencies deps, LoadMode mode)
    : deps(std::move(deps)) {
  if (mode == LoadMode::now) {
    load();
  }
}

fs::path CertificateAuthority::caKeyPath() {
  return applicationDataDirectory() / "ca.key";
}

fs::path CertificateAuthority::caCertPath() {
  return applicationDataDirectory() / "ca.pem";
}

fs::path CertificateAuthority::keyringDeclinedPath() {
  return applicationDataDirectory() / "keyring-declined";
}

std::optional<std::string> CertificateAuthority::keyStorageNote() const {
  std::error_code error;
  if (!fs::exists(caKeyPath(), error)) {
    return std::nullopt;
  }
  std::optional<std::string> reason = readFile(keyringDeclinedPath());
  if (!reason) {
    return std::nullopt;
  }
  while (!reason->empty() && reason->back() == '\n') {
    reason->pop_back();
  }
  return "The CA key is kept in " + caKeyPath().string() +
         " (readable only by you) because the keyring did not take it: " +
         (reason->empty() ? std::string("no reason given") : *reason) + ".";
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

std::optional<std::string> CertificateAuthority::loadKeyFromKeychain() {
  return deps.secretStore->loadKey();
}

bool CertificateAuthority::storeKeyInKeychain(const std::string& keyPEM) {
  return deps.secretStore->storeKey(keyPEM);
}

void CertificateAuthority::deleteKeyFromKeychain() {
  deps.secretStore->deleteKey();
}

bool CertificateAuthority::moveKeyIntoKeychain(const std::string& keyPEM, const fs::path& keyFile) {
  std::error_code ignored;
  if (storeKeyInKeychain(keyPEM)) {
    fs::remove(keyFile, ignored);
    fs::remove(keyringDeclinedPath(), ignored);
    return true;
  }
  std::string reason = deps.secretStore->lastError();
  if (reason.empty()) {
    reason = "the keyring is not available";
  }
  writeFileAtomically(keyringDeclinedPath(), reason + "\n", 0600);
  if (!reportedStoreFailure) {
    reportedStoreFailure = true;
    printLine("[kestrune] Secret store unavailable (" + reason + "); CA key kept in " +
              keyFile.string());
  }
  return false;
}

void CertificateAuthority::load() {
  std::lock_guard serial(loadLock);
  if (isInstalled()) {
    return;
  }
  // A key left in the file (the store declined it, or an older layout) comes first: it is
  // newer than anything the store may still hold.
  fs::path keyFile = caKeyPath();
  std::optional<std::string> key = readFile(keyFile);
  if (key) {
    std::error_code error;
    if (!fs::exists(keyringDeclinedPath(), error)) {
      moveKeyIntoKeychain(*key, keyFile);
    }
  } else {
    key = loadKeyFromKeychain();
    if (!key) {
      return;
    }
  }
  std::optional<std::string> cert = readFile(caCertPath());
  if (!cert) {
    return;
  }
  LeafIssuer::LoadError error{};
  std::shared_ptr<const LeafIssuer> loaded = LeafIssuer::load(*cert, *key, &error);
  std::lock_guard guard(lock);
  if (!loaded) {
    _loadProblem = LeafIssuer::describe(error);
    return;
  }
  issuer = loaded;
  _loadProblem.reset();
  ++generation;
  warmUpInBackground(std::move(loaded));
}

bool CertificateAuthority::retryKeyring() {
  std::lock_guard serial(loadLock);
  std::error_code ignored;
  fs::remove(keyringDeclinedPath(), ignored);
  reportedStoreFailure = false;
  fs::path keyFile = caKeyPath();
  std::optional<std::string> key = readFile(keyFile);
  if (!key) {
    return true;  // nothing kept in a file
  }
  return moveKeyIntoKeychain(*key, keyFile);
}

bool CertificateAuthority::installCA(std::string* error) {
  std::lock_guard serial(loadLock);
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
  bool keyStored = false;
  // Nothing of a CA that could not be made or trusted stays behind.
  auto fail = [&](std::string reason) {
    fs::remove(keyFile, ignored);
    fs::remove(certFile, ignored);
    fs::remove(keyringDeclinedPath(), ignored);
    if (keyStored) {
      deleteKeyFromKeychain();
    }
    printLine("[kestrune] CA installation failed: " + reason);
    if (error) {
      *error = std::move(reason);
    }
    return false;
  };
  std::error_code made;
  fs::create_directories(keyFile.parent_path(), made);
  ProcessOptions capture;
  capture.captureErrorOutput = true;
  ProcessResult openssl = deps.processRunner(
      kOpensslPath,
      {"req", "-x509", "-new", "-newkey", "rsa:2048", "-keyout", keyFile.string(), "-out",
       certFile.string(), "-days", "3650", "-nodes", "-subj", kCASubject, "-addext",
       "basicConstraints=critical,CA:TRUE,pathlen:0", "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"},
      capture);
  if (!openssl.succeeded()) {
    std::string detail = openssl.errorOutput;
    size_t line = detail.find('\n');
    if (line != std::string::npos) {
      detail.resize(line);
    }
    return fail(!openssl.started ? std::string(kOpensslPath) + " could not be run"
                                 : "openssl could not create the certificate" +
                                       (detail.empty() ? std::string() : " (" + detail + ")"));
  }
  fs::permissions(keyFile, fs::perms::owner_read | fs::perms::owner_write, ignored);

  std::optional<std::string> key = readFile(keyFile);
  std::optional<std::string> cert = readFile(certFile);
  if (!key || !cert) {
    return fail("cannot read the new CA files in " + keyFile.parent_path().string());
  }
  std::optional<std::string> der = certificateDER(*cert);
  if (!der || der->empty()) {
    return fail("openssl wrote an unreadable certificate");
  }

  // A fresh CA: whether the store declined an earlier key does not matter.
  fs::remove(keyringDeclinedPath(), ignored);
  keyStored = moveKeyIntoKeychain(*key, keyFile);

  if (!deps.trustStore->trust(certFile)) {
    std::string reason = deps.trustStore->lastError();
    return fail("the certificate could not be trusted" +
                (reason.empty() ? std::string(" (the trust store refused it)") : ": " + reason));
  }

  LeafIssuer::LoadError loadError{};
  std::shared_ptr<const LeafIssuer> created = LeafIssuer::load(*cert, *key, &loadError);
  if (!created) {
    return fail(std::string("the new CA cannot issue certificates: ") +
                LeafIssuer::describe(loadError));
  }

  {
    std::lock_guard guard(lock);
    issuer = created;
    _loadProblem.reset();
    ++generation;
  }
  warmUpInBackground(std::move(created));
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
  std::error_code ignored;
  // A store that declined the key holds none: it is not asked (and cannot prompt) again.
  if (!fs::exists(keyringDeclinedPath(), ignored)) {
    deleteKeyFromKeychain();
  }
  fs::remove(caKeyPath(), ignored);
  fs::remove(keyringDeclinedPath(), ignored);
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
  workerPool().post([this] { runQueuedIssues(); });
}

WorkerPool& CertificateAuthority::workerPool() {
  std::call_once(workersCreated, [this] {
    workers =
        std::make_unique<WorkerPool>(std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 4));
  });
  return *workers;
}

void CertificateAuthority::warmUpInBackground(std::shared_ptr<const LeafIssuer> loaded) {
  workerPool().post([loaded = std::move(loaded)] { loaded->warmUp(); });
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
