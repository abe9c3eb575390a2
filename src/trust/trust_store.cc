/*
 * Installs and removes the proxy CA in per-user NSS certificate databases by running certutil
 * through the injected process runner. It also writes a PEM bundle of the system roots plus the CA
 * beside the certificate. trust() first makes sure the user database exists and replaces the
 * nickname's entries there, where a failure is fatal. It then repeats this in each Firefox profile
 * on a best-effort basis and writes the bundle last. certutil failures are kept behind a mutex for
 * lastError().
 */
#include "trust/trust_store.h"

#include <algorithm>
#include <system_error>

#include "platform/app_paths.h"
#include "platform/file_util.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// Only the SQL-format database file is checked, which matches the sql: prefix that
// databaseArgument gives certutil.
constexpr char kDatabaseFile[] = "cert9.db";

// certutil -D removes one entry per run; a database should never hold more than a few
// entries of our nickname, so this only bounds the loop.
constexpr int kMaxRemovals = 16;

// certutil's -d value, e.g. /home/u/.pki/nssdb gives "sql:/home/u/.pki/nssdb".
std::string databaseArgument(const fs::path& directory) {
  return "sql:" + directory.string();
}

// The error code is swallowed, so a missing directory or one that cannot be read counts as no
// database.
bool hasDatabase(const fs::path& directory) {
  std::error_code error;
  return fs::is_regular_file(directory / kDatabaseFile, error);
}

}  // namespace

fs::path caBundlePathFor(const fs::path& caCertPath) {
  return caCertPath.parent_path() / "ca-bundle.pem";
}

fs::path NssTrustStore::userDatabaseDirectory() {
  return homeDirectory() / ".pki" / "nssdb";
}

// A missing ~/.mozilla/firefox yields an empty list. An error while iterating ends the loop and
// keeps what was already collected. Sorting gives the same order on every run.
std::vector<fs::path> NssTrustStore::firefoxProfileDirectories() {
  std::vector<fs::path> profiles;
  std::error_code error;
  fs::directory_iterator it(homeDirectory() / ".mozilla" / "firefox", error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    std::error_code ignored;
    if (it->is_directory(ignored) && hasDatabase(it->path())) {
      profiles.push_back(it->path());
    }
  }
  std::sort(profiles.begin(), profiles.end());
  return profiles;
}

// Returns true on success. On failure the stderr text, with trailing newlines and spaces trimmed,
// becomes lastError. It is replaced by an install hint when certutil could not be started, or by
// the exit status when stderr was empty, e.g. "certutil failed with status 255".
bool NssTrustStore::run(const std::vector<std::string>& arguments) const {
  ProcessOptions capture;
  capture.captureErrorOutput = true;
  ProcessResult result = options.processRunner(options.certutilPath, arguments, capture);
  if (result.succeeded()) {
    return true;
  }
  std::string detail = result.errorOutput;
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) {
    detail.pop_back();
  }
  if (!result.started) {
    detail = options.certutilPath + " could not be run (is libnss3-tools installed?)";
  } else if (detail.empty()) {
    detail = "certutil failed with status " + std::to_string(result.exitStatus);
  }
  setError(detail);
  return false;
}

void NssTrustStore::setError(std::string text) const {
  std::lock_guard guard(errorLock);
  error = std::move(text);
}

std::string NssTrustStore::lastError() const {
  std::lock_guard guard(errorLock);
  return error;
}

// Returns at once when cert9.db already exists. Whether ~/.pki existed beforehand is recorded, so
// only a parent created here is narrowed to owner-only and an existing one keeps its mode. Errors
// from permissions are ignored; only a failed create_directories aborts.
bool NssTrustStore::ensureUserDatabase() const {
  fs::path directory = userDatabaseDirectory();
  if (hasDatabase(directory)) {
    return true;
  }
  std::error_code error;
  bool hadParent = fs::exists(directory.parent_path(), error);
  fs::create_directories(directory, error);
  if (error) {
    setError("cannot create " + directory.string() + ": " + error.message());
    return false;
  }
  // The database holds the user's own keys too; keep what we create private, as browsers do.
  if (!hadParent) {
    fs::permissions(directory.parent_path(), fs::perms::owner_all, error);
  }
  fs::permissions(directory, fs::perms::owner_all, error);
  // An empty password means certutil needs no prompt when it later adds or removes entries.
  return run({"-N", "--empty-password", "-d", databaseArgument(directory)});
}

// -D deletes one entry per run, so this repeats until a run fails. That failure also happens once
// no entry of the nickname is left.
void NssTrustStore::removeFrom(const fs::path& database) const {
  for (int i = 0; i < kMaxRemovals; ++i) {
    if (!run({"-D", "-d", databaseArgument(database), "-n", kTrustNickname})) {
      break;
    }
  }
}

bool NssTrustStore::addTo(const fs::path& database, const fs::path& caCertPath) const {
  // A CA made earlier under the same nickname would otherwise stay beside the new one.
  removeFrom(database);
  // The "C,," flags make the certificate a trusted CA for TLS servers only, with no trust for
  // email or object signing.
  return run({"-A", "-d", databaseArgument(database), "-n", kTrustNickname, "-t", "C,,", "-i",
              caCertPath.string()});
}

// Clears lastError first so it describes only this call. Failures in Firefox profiles are ignored.
// The bundle is written only when the certificate file can be read. A missing system roots file
// gives a bundle holding just the CA.
bool NssTrustStore::trust(const fs::path& caCertPath) {
  setError({});
  if (!ensureUserDatabase() || !addTo(userDatabaseDirectory(), caCertPath)) {
    return false;
  }
  for (const fs::path& profile : firefoxProfileDirectories()) {
    addTo(profile, caCertPath);
  }

  std::optional<std::string> certificate = readFile(caCertPath);
  if (certificate) {
    std::string bundle = readFile(options.systemRootsPath).value_or("");
    // Puts the CA's PEM on a line of its own when the roots file does not end in a newline.
    if (!bundle.empty() && bundle.back() != '\n') {
      bundle += '\n';
    }
    bundle += *certificate;
    writeFileAtomically(caBundlePathFor(caCertPath), bundle, 0644);
  }
  return true;
}

// certutil -L for the nickname acts as a probe: a successful listing means the database holds the
// CA. A database without it still sets lastError through run().
std::vector<fs::path> NssTrustStore::databasesHoldingCA() const {
  std::vector<fs::path> candidates;
  if (hasDatabase(userDatabaseDirectory())) {
    candidates.push_back(userDatabaseDirectory());
  }
  for (const fs::path& profile : firefoxProfileDirectories()) {
    candidates.push_back(profile);
  }
  std::vector<fs::path> holding;
  for (const fs::path& database : candidates) {
    if (run({"-L", "-d", databaseArgument(database), "-n", kTrustNickname})) {
      holding.push_back(database);
    }
  }
  return holding;
}

// Unlike trust(), this never creates the user database. caCertPath only locates the bundle to
// delete, and a missing bundle is ignored.
void NssTrustStore::distrust(const fs::path& caCertPath) {
  fs::path userDatabase = userDatabaseDirectory();
  if (hasDatabase(userDatabase)) {
    removeFrom(userDatabase);
  }
  for (const fs::path& profile : firefoxProfileDirectories()) {
    removeFrom(profile);
  }
  std::error_code ignored;
  fs::remove(caBundlePathFor(caCertPath), ignored);
}

}  // namespace kestrune
