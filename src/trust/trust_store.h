#ifndef KESTRUNE_TRUST_TRUST_STORE_H_
#define KESTRUNE_TRUST_TRUST_STORE_H_

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process_runner.h"

namespace kestrune {

// The places where the current user's programs look for trusted root certificates.
class TrustStore {
 public:
  virtual ~TrustStore() = default;

  // Makes the CA certificate in `caCertPath` a trusted root for the current user. False
  // when the user's main trust store refused it.
  virtual bool trust(const std::filesystem::path& caCertPath) = 0;

  // Removes what trust() added, best effort.
  virtual void distrust(const std::filesystem::path& caCertPath) = 0;

  // Why the last trust() failed, in words for the user ("" when unknown).
  virtual std::string lastError() const { return {}; }
};

// The name under which the CA is known in NSS databases.
inline constexpr const char kTrustNickname[] = "Kestrune Proxy CA";

// The bundle file that trust() writes beside `caCertPath`: the system's roots followed by
// the CA, for tools that read SSL_CERT_FILE or REQUESTS_CA_BUNDLE.
std::filesystem::path caBundlePathFor(const std::filesystem::path& caCertPath);

// Per-user trust anchors through NSS's certutil:
// - the user's NSS database sql:$HOME/.pki/nssdb (Chromium and most GTK programs), created
//   with an empty password when missing; a failure here makes trust() fail;
// - every Firefox profile database ~/.mozilla/firefox/*/cert9.db that exists, best effort;
// - the bundle file of caBundlePathFor(), best effort.
// Each database gets the CA under kTrustNickname with the trust flags "C,," (a trusted CA
// for TLS servers); entries of that nickname already there are replaced. $HOME is read at
// every call.
class NssTrustStore : public TrustStore {
 public:
  struct Options {
    std::string certutilPath = "/usr/bin/certutil";
    std::filesystem::path systemRootsPath = "/etc/ssl/certs/ca-certificates.crt";
    ProcessRunner processRunner = runProcess;
  };

  NssTrustStore() : NssTrustStore(Options{}) {}
  explicit NssTrustStore(Options options) : options(std::move(options)) {}

  bool trust(const std::filesystem::path& caCertPath) override;
  void distrust(const std::filesystem::path& caCertPath) override;
  std::string lastError() const override;

  // sql:$HOME/.pki/nssdb.
  static std::filesystem::path userDatabaseDirectory();

  // The Firefox profile directories that hold a certificate database, in name order.
  static std::vector<std::filesystem::path> firefoxProfileDirectories();

  // The databases (user database first, then Firefox profiles) that hold an entry under
  // kTrustNickname now. Runs certutil once per database.
  std::vector<std::filesystem::path> databasesHoldingCA() const;

 private:
  bool run(const std::vector<std::string>& arguments) const;
  bool addTo(const std::filesystem::path& database, const std::filesystem::path& caCertPath) const;
  void removeFrom(const std::filesystem::path& database) const;
  bool ensureUserDatabase() const;
  void setError(std::string text) const;

  Options options;
  mutable std::mutex errorLock;
  mutable std::string error;
};

}  // namespace kestrune

#endif  // KESTRUNE_TRUST_TRUST_STORE_H_
