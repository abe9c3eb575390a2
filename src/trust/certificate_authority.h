#ifndef KESTRUNE_TRUST_CERTIFICATE_AUTHORITY_H_
#define KESTRUNE_TRUST_CERTIFICATE_AUTHORITY_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_runner.h"
#include "platform/worker_pool.h"
#include "trust/leaf_issuer.h"
#include "trust/secret_store.h"
#include "trust/trust_store.h"

namespace kestrune {

// The local certificate authority that makes TLS interception possible. It creates a
// self-signed CA once (with /usr/bin/openssl), has the user trust it, keeps its private key
// in the user's secret store, and issues one leaf certificate per intercepted host in process
// (nothing is written for it), cached in memory (at most 200 hosts).
//
// Files live in the application data directory: "ca.pem" (kept until uninstallCA), the
// bundle "ca-bundle.pem" beside it, and "ca.key" only until the secret store has accepted
// the key (it stays, mode 0600, when no secret store is available). When the secret store
// says no (no keyring, a dismissed prompt, no answer), "keyring-declined" beside them
// records why, and the key is not offered to the store again until it is removed (by
// retryKeyring() or uninstallCA()): a keyring that asks for a password does not ask at every
// launch.
//
// Loading and installing may wait on the secret store (D-Bus, a prompt a person answers)
// and on openssl and certutil: a desktop front end calls them off its UI thread.
//
// leafCertAndKey() may be called from many threads at once; the other operations belong
// to the controller's thread. One lock guards the CA and the leaf cache; it is never held
// while a child process runs or a leaf is signed.
class CertificateAuthority {
 public:
  // Everything the authority talks to outside the process.
  struct Dependencies {
    std::shared_ptr<SecretStore> secretStore;
    std::shared_ptr<TrustStore> trustStore;
    ProcessRunner processRunner;  // used for openssl when the CA is created
    // Optional: called on the issuing thread just before each leaf is made.
    std::function<void(const std::string& host)> beforeLeafIssue;
  };

  static constexpr const char kOpensslPath[] = "/usr/bin/openssl";
  static constexpr size_t kLeafCacheLimit = 200;

  // `now` loads an existing CA in the constructor; `later` leaves that to load().
  enum class LoadMode { now, later };

  // Production: the user's Secret Service, NSS trust store and the real runProcess.
  explicit CertificateAuthority(LoadMode mode = LoadMode::now);
  // The same through `deps`.
  explicit CertificateAuthority(Dependencies deps, LoadMode mode = LoadMode::now);

  // Lets running issuances finish; queued ones are dropped.
  ~CertificateAuthority();

  CertificateAuthority(const CertificateAuthority&) = delete;
  CertificateAuthority& operator=(const CertificateAuthority&) = delete;

  // <application data directory>/"ca.key", /"ca.pem" and /"keyring-declined", computed at
  // every call.
  static std::filesystem::path caKeyPath();
  static std::filesystem::path caCertPath();
  static std::filesystem::path keyringDeclinedPath();

  // Loads an existing CA: the key from "ca.key" when that file exists (then offering it to
  // the secret store, unless the store declined before), else from the secret store; and
  // "ca.pem". Does nothing while a CA is held. Any thread; never holds the lock while it
  // waits on the store.
  void load();

  // While the CA key is kept in "ca.key" because the secret store declined it: why, in words
  // for the user.
  std::optional<std::string> keyStorageNote() const;

  // Forgets that the secret store declined, and offers it the key kept in "ca.key" again.
  // True when the store took it. May wait on a prompt: call off the UI thread.
  bool retryKeyring();

  // True when a CA key and certificate are held, and the key belongs to the certificate.
  bool isInstalled() const;

  // Why the CA found at load (a key and "ca.pem") is not used: unreadable, a key that does
  // not belong to the certificate, a certificate that is no CA. Nothing when none was found
  // or it is used. installCA() replaces such a CA, keeping the old file as "ca.pem.rejected".
  std::optional<std::string> loadProblem() const;

  // The path of "ca.pem" while a CA key is held.
  std::optional<std::filesystem::path> caCertFilePath() const;

  // The path of the system-roots-plus-CA bundle while a CA is held and the bundle exists.
  std::optional<std::filesystem::path> caBundleFilePath() const;

  // Creates the CA, moves its key into the secret store and has the user trust it. True
  // when a CA is held and trusted afterwards (at once, running nothing, when one is held).
  // False when openssl fails, its files cannot be read, or the user's trust store refuses
  // the certificate; `error` (optional) then says why, and nothing of the new CA is left
  // behind (no "ca.pem", "ca.key" or stored key).
  bool installCA(std::string* error = nullptr);

  // Forgets the CA and the leaf cache, removes its trust entries, its stored key and its
  // files. Best effort; errors are ignored.
  void uninstallCA();

  // A leaf certificate and key for `host`, signed by the CA: from the cache when this
  // exact host text was asked before, else issued now in process (see LeafIssuer; about a
  // millisecond, on the calling thread, nothing written to any file). Nothing when no CA is
  // held, when the host holds anything but ASCII letters, digits, dots and hyphens, or when
  // issuance fails.
  std::optional<CertificateAndKey> leafCertAndKey(const std::string& host);

  // How many leaves the cache holds.
  size_t cachedLeafCount() const;

  // The cached leaf for `host`, without issuing anything.
  std::optional<CertificateAndKey> cachedLeaf(const std::string& host) const;

  using LeafCompletion = std::function<void(std::optional<CertificateAndKey>)>;

  // leafCertAndKey() on one of the authority's worker threads; `done` is called there.
  // Requests for a host whose issuance is already under way, or queued, wait for that one
  // instead of starting another. Event-loop threads use this so that they never wait for
  // an issuance. An issuance somebody waits for goes ahead of every pre-issuance not yet
  // started (a queued pre-issuance of the same host is moved up), and pre-issuances run one
  // at a time, so a worker is free for it whenever the pool has more than one.
  void issueLeaf(const std::string& host, LeafCompletion done);

  // Queues, behind every issuance somebody waits for, the leaves of `hosts` that are not
  // cached yet, so that the first connection to them does not wait. Does nothing while no
  // CA is held.
  void preissueLeaves(const std::vector<std::string>& hosts);

 private:
  std::optional<std::string> loadKeyFromKeychain();
  bool storeKeyInKeychain(const std::string& keyPEM);
  void deleteKeyFromKeychain();
  // Moves the key into the secret store and then deletes `keyFile`; when the store fails
  // the file stays, "keyring-declined" records why, and the user is told once. True when
  // the store took the key.
  bool moveKeyIntoKeychain(const std::string& keyPEM, const std::filesystem::path& keyFile);

  enum class Priority { kWaiting, kBackground };
  void queueIssue(const std::string& host, LeafCompletion done, Priority priority);
  // A worker's loop: issues queued hosts, waiting ones first, until none may start.
  void runQueuedIssues();
  WorkerPool& workerPool();
  // Runs `loaded`'s warm-up on a worker, so that the first connection finds libcrypto ready.
  void warmUpInBackground(std::shared_ptr<const LeafIssuer> loaded);

  Dependencies deps;

  mutable std::mutex lock;
  // The CA, parsed and checked; its key exists nowhere else in the process.
  std::shared_ptr<const LeafIssuer> issuer;
  // Why the CA found at load could not be used.
  std::optional<std::string> _loadProblem;
  std::map<std::string, CertificateAndKey> leafCache;
  // Bumped whenever the CA changes, so that a leaf issued by a CA that has since been
  // removed is never cached.
  uint64_t generation = 0;
  // Issuances asked for and not finished, with whoever waits for each; and the hosts among
  // them not started yet, by priority.
  struct PendingIssue {
    std::vector<LeafCompletion> completions;
    bool started = false;
  };
  std::map<std::string, PendingIssue> pendingIssues;
  std::deque<std::string> waitingQueue;
  std::deque<std::string> backgroundQueue;
  bool backgroundRunning = false;
  bool stopping = false;  // set by the destructor: queued issuances no longer start

  std::mutex loadLock;                // one load(), installCA() or retryKeyring() at a time
  bool reportedStoreFailure = false;  // under loadLock

  // Declared last: destroyed first, so running issuances finish while the rest exists.
  std::once_flag workersCreated;
  std::unique_ptr<WorkerPool> workers;
};

}  // namespace kestrune

#endif  // KESTRUNE_TRUST_CERTIFICATE_AUTHORITY_H_
