#include "trust/certificate_authority.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include "platform/child_process.h"
#include "platform/file_util.h"
#include "support/temp_home.h"
#include "trust/ca_test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordingRunner;
using testing::TempHome;

constexpr char kOpenssl[] = "/usr/bin/openssl";

mode_t fileMode(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return 0;
  }
  return info.st_mode & 07777;
}

class CertificateAuthorityTest : public ::testing::Test {
 protected:
  std::unique_ptr<CertificateAuthority> makeCA() {
    NssTrustStore::Options trustOptions;
    trustOptions.processRunner = runner.runner();
    return std::make_unique<CertificateAuthority>(CertificateAuthority::Dependencies{
        secrets, std::make_shared<NssTrustStore>(trustOptions), runner.runner()});
  }

  // A CA installed and ready to issue leaves; the recorded calls start afresh.
  std::unique_ptr<CertificateAuthority> installedCA() {
    auto ca = makeCA();
    EXPECT_TRUE(ca->installCA());
    runner.reset();
    return ca;
  }

  fs::path appDir() const { return home.appDataDirectory(); }
  fs::path nssDatabase() const { return home.root() / "home" / ".pki" / "nssdb"; }
  fs::path firefoxProfile() const {
    return home.root() / "home" / ".mozilla" / "firefox" / "k3s7.default-release";
  }

  // Writes `text` to a file outside the temporary directory and returns its path.
  fs::path saved(const std::string& name, const std::string& text) {
    fs::path path = home.root() / "inspect" / name;
    testing::writeTextFile(path, text);
    return path;
  }

  TempHome home;
  // Working directories go to the temporary directory unless a test names a runtime one.
  testing::ScopedEnv noRuntimeDirectory{"XDG_RUNTIME_DIR", std::nullopt};
  std::shared_ptr<testing::MemorySecretStore> secrets =
      std::make_shared<testing::MemorySecretStore>();
  RecordingRunner runner;
};

TEST_F(CertificateAuthorityTest, InstallCreatesTrustsAndStoresTheCA) {
  testing::createNssDatabase(firefoxProfile());
  fs::create_directories(firefoxProfile().parent_path() / "no-database.profile");

  auto ca = makeCA();
  EXPECT_FALSE(ca->isInstalled());
  EXPECT_FALSE(ca->caCertFilePath());
  EXPECT_FALSE(ca->caBundleFilePath());
  ASSERT_TRUE(ca->installCA());

  // openssl ran once, exactly as intended; the rest were certutil runs.
  std::vector<RecordingRunner::Call> calls = runner.recorded();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].executable, kOpenssl);
  EXPECT_THAT(calls[0].arguments,
              ElementsAre("req", "-x509", "-new", "-newkey", "rsa:2048", "-keyout",
                          (appDir() / "ca.key").string(), "-out", (appDir() / "ca.pem").string(),
                          "-days", "3650", "-nodes", "-subj", "/CN=Kestrune Proxy CA/O=Kestrune",
                          "-addext", "basicConstraints=critical,CA:TRUE,pathlen:0", "-addext",
                          "keyUsage=critical,keyCertSign,cRLSign"));
  for (size_t i = 1; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].executable, "/usr/bin/certutil");
  }

  EXPECT_TRUE(ca->isInstalled());
  EXPECT_EQ(ca->caCertFilePath(), appDir() / "ca.pem");
  EXPECT_FALSE(fs::exists(appDir() / "ca.key")) << "the key lives in the secret store only";
  ASSERT_TRUE(secrets->key);
  EXPECT_THAT(*secrets->key, HasSubstr("PRIVATE KEY-----"));

  std::optional<std::string> cert = readFile(appDir() / "ca.pem");
  ASSERT_TRUE(cert);
  std::optional<std::string> text =
      testing::openssl({"x509", "-in", (appDir() / "ca.pem").string(), "-noout", "-text"});
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr("Subject: CN = Kestrune Proxy CA, O = Kestrune"));
  EXPECT_THAT(*text, HasSubstr("Issuer: CN = Kestrune Proxy CA, O = Kestrune"));
  EXPECT_THAT(*text, HasSubstr("X509v3 Basic Constraints: critical\n                CA:TRUE, "
                               "pathlen:0"));
  EXPECT_THAT(*text, HasSubstr("X509v3 Key Usage: critical\n                Certificate Sign, "
                               "CRL Sign"));
  EXPECT_TRUE(testing::openssl(
      {"x509", "-in", (appDir() / "ca.pem").string(), "-noout", "-checkend", "315000000"}))
      << "valid for about ten years";
  // The stored key belongs to the certificate.
  EXPECT_EQ(testing::openssl({"pkey", "-pubout", "-in", saved("ca.key", *secrets->key).string()}),
            testing::openssl({"x509", "-noout", "-pubkey", "-in", (appDir() / "ca.pem").string()}));

  // Trusted as a CA for TLS servers in the user's NSS database and the Firefox profile;
  // profile directories without a database are left alone.
  EXPECT_THAT(testing::certutilList(nssDatabase()), HasSubstr("Kestrune Proxy CA"));
  EXPECT_THAT(testing::certutilList(nssDatabase()),
              ::testing::ContainsRegex("Kestrune Proxy CA +C,,"));
  EXPECT_THAT(testing::certutilList(firefoxProfile()),
              ::testing::ContainsRegex("Kestrune Proxy CA +C,,"));
  EXPECT_TRUE(testing::isEmptyDirectory(firefoxProfile().parent_path() / "no-database.profile"));

  // The bundle holds the system roots, then our CA.
  ASSERT_EQ(ca->caBundleFilePath(), appDir() / "ca-bundle.pem");
  std::optional<std::string> bundle = readFile(appDir() / "ca-bundle.pem");
  ASSERT_TRUE(bundle);
  EXPECT_TRUE(bundle->ends_with(*cert));
  if (std::optional<std::string> roots = readFile("/etc/ssl/certs/ca-certificates.crt")) {
    EXPECT_TRUE(bundle->starts_with(*roots));
  }

  // A second installation is answered at once.
  runner.reset();
  EXPECT_TRUE(ca->installCA());
  EXPECT_EQ(runner.count(), 0u);
}

TEST_F(CertificateAuthorityTest, NewCAReplacesAnEarlierTrustEntry) {
  ASSERT_TRUE(makeCA()->installCA());
  // The CA's files and key are lost, but its trust entry stays behind.
  fs::remove_all(appDir());
  secrets->key.reset();

  auto ca = makeCA();
  EXPECT_FALSE(ca->isInstalled());
  ASSERT_TRUE(ca->installCA());
  std::string listing = testing::certutilList(nssDatabase());
  size_t first = listing.find("Kestrune Proxy CA");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(listing.find("Kestrune Proxy CA", first + 1), std::string::npos) << listing;
  // The entry left is the new certificate.
  ProcessOptions capture;
  capture.captureOutput = true;
  ProcessResult exported = runProcess(
      "/usr/bin/certutil",
      {"-L", "-d", "sql:" + nssDatabase().string(), "-n", "Kestrune Proxy CA", "-r"}, capture);
  ASSERT_TRUE(exported.succeeded());
  EXPECT_EQ(
      testing::openssl({"x509", "-inform", "DER", "-in",
                        saved("trusted.der", exported.output).string(), "-noout", "-fingerprint"}),
      testing::openssl({"x509", "-in", (appDir() / "ca.pem").string(), "-noout", "-fingerprint"}));
}

TEST_F(CertificateAuthorityTest, SecretStoreFailureKeepsTheKeyFileAndIsRemembered) {
  secrets->available = false;
  auto ca = makeCA();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(ca->installCA());
  std::string output = ::testing::internal::GetCapturedStdout();
  fs::path keyFile = appDir() / "ca.key";
  EXPECT_EQ(output,
            "[kestrune] Secret store unavailable (the keyring is not available); CA key "
            "kept in " +
                keyFile.string() + "\n");
  EXPECT_TRUE(ca->isInstalled());
  ASSERT_TRUE(fs::exists(keyFile));
  EXPECT_EQ(fileMode(keyFile), 0600u);
  EXPECT_THAT(ca->keyStorageNote().value_or(""),
              AllOf(HasSubstr(keyFile.string()), HasSubstr("the keyring is not available")));

  std::optional<std::string> key = readFile(keyFile);
  ASSERT_TRUE(key);
  EXPECT_THAT(output, Not(HasSubstr(key->substr(30, 40)))) << "no key material printed";

  // Next start: the store's refusal is remembered, so it is not asked (and cannot prompt)
  // again; the key comes from its file.
  secrets->available = true;
  int storesBefore = secrets->storeCalls;
  runner.reset();
  auto restarted = makeCA();
  EXPECT_TRUE(restarted->isInstalled());
  EXPECT_EQ(secrets->storeCalls, storesBefore);
  EXPECT_TRUE(fs::exists(keyFile));
  EXPECT_TRUE(restarted->keyStorageNote());
  EXPECT_EQ(runner.count(), 0u) << "loading runs no child process";

  // Asked to try again, the working store takes the key and the file goes.
  EXPECT_TRUE(restarted->retryKeyring());
  EXPECT_EQ(secrets->key, key);
  EXPECT_FALSE(fs::exists(keyFile));
  EXPECT_FALSE(restarted->keyStorageNote());
  EXPECT_TRUE(makeCA()->isInstalled());
}

TEST_F(CertificateAuthorityTest, OlderLayoutKeyFileMovesIntoTheStore) {
  fs::create_directories(appDir());
  ASSERT_TRUE(
      testing::openssl({"req", "-x509", "-new", "-newkey", "rsa:2048", "-keyout",
                        (appDir() / "ca.key").string(), "-out", (appDir() / "ca.pem").string(),
                        "-days", "30", "-nodes", "-subj", "/CN=Kestrune Proxy CA/O=Kestrune"}));
  std::optional<std::string> key = readFile(appDir() / "ca.key");

  auto ca = makeCA();
  EXPECT_TRUE(ca->isInstalled());
  EXPECT_EQ(ca->caCertFilePath(), appDir() / "ca.pem");
  EXPECT_EQ(secrets->key, key);
  EXPECT_FALSE(fs::exists(appDir() / "ca.key"));
  EXPECT_EQ(runner.count(), 0u);
  EXPECT_TRUE(ca->installCA()) << "held already";
  EXPECT_EQ(runner.count(), 0u);
}

TEST_F(CertificateAuthorityTest, KeyWithoutCertificateIsNotInstalled) {
  secrets->key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  auto ca = makeCA();
  EXPECT_FALSE(ca->isInstalled());
  EXPECT_FALSE(ca->caCertFilePath());
  EXPECT_FALSE(ca->caBundleFilePath());
  EXPECT_FALSE(ca->leafCertAndKey("api.openai.com"));
  EXPECT_EQ(runner.count(), 0u);
}

TEST_F(CertificateAuthorityTest, RefusedTrustSaysWhyAndLeavesNothingBehind) {
  // A plain file where the NSS database directory belongs: the database cannot be made.
  testing::writeTextFile(home.root() / "home" / ".pki", "not a directory");
  auto ca = makeCA();
  std::string error;
  EXPECT_FALSE(ca->installCA(&error));
  EXPECT_THAT(error, AllOf(HasSubstr("could not be trusted"), HasSubstr(".pki/nssdb")));
  EXPECT_FALSE(ca->isInstalled());
  EXPECT_FALSE(ca->leafCertAndKey("api.openai.com"));
  EXPECT_FALSE(secrets->key);
  EXPECT_FALSE(fs::exists(appDir() / "ca.pem"));
  EXPECT_FALSE(fs::exists(appDir() / "ca.key"));

  // certutil's own words when it refuses (a database file it cannot read).
  fs::remove(home.root() / "home" / ".pki");
  testing::writeTextFile(nssDatabase() / "cert9.db", "not a database");
  error.clear();
  EXPECT_FALSE(ca->installCA(&error));
  EXPECT_THAT(error, HasSubstr("could not be trusted: certutil"));
  EXPECT_FALSE(fs::exists(appDir() / "ca.pem"));

  // The next start finds no CA: set-up can run again.
  EXPECT_FALSE(makeCA()->isInstalled());
}

TEST_F(CertificateAuthorityTest, FailedOpensslLeavesNoCA) {
  // openssl cannot write its certificate over a directory.
  fs::create_directories(appDir() / "ca.pem");
  auto ca = makeCA();
  EXPECT_FALSE(ca->installCA());
  EXPECT_FALSE(ca->isInstalled());
  EXPECT_FALSE(secrets->key);

  runner.setOverride([](const RecordingRunner::Call&) { return ProcessResult{}; });
  fs::remove(appDir() / "ca.pem");
  EXPECT_FALSE(ca->installCA()) << "openssl that cannot start";
  EXPECT_FALSE(ca->isInstalled());
}

TEST_F(CertificateAuthorityTest, UninstallRemovesEverything) {
  testing::createNssDatabase(firefoxProfile());
  auto ca = installedCA();
  ASSERT_TRUE(ca->leafCertAndKey("api.openai.com"));
  ASSERT_EQ(ca->cachedLeafCount(), 1u);

  ca->uninstallCA();
  EXPECT_FALSE(ca->isInstalled());
  EXPECT_FALSE(ca->caCertFilePath());
  EXPECT_FALSE(ca->caBundleFilePath());
  EXPECT_EQ(ca->cachedLeafCount(), 0u);
  EXPECT_FALSE(secrets->key);
  EXPECT_FALSE(fs::exists(appDir() / "ca.pem"));
  EXPECT_FALSE(fs::exists(appDir() / "ca.key"));
  EXPECT_FALSE(fs::exists(appDir() / "ca-bundle.pem"));
  EXPECT_THAT(testing::certutilList(nssDatabase()), Not(HasSubstr("Kestrune Proxy CA")));
  EXPECT_THAT(testing::certutilList(firefoxProfile()), Not(HasSubstr("Kestrune Proxy CA")));

  runner.reset();
  EXPECT_FALSE(ca->leafCertAndKey("api.openai.com"));
  EXPECT_EQ(runner.count(), 0u);
  EXPECT_FALSE(makeCA()->isInstalled()) << "nothing left to load";
}

TEST_F(CertificateAuthorityTest, LeafCertificateProfile) {
  auto ca = installedCA();
  std::optional<CertificateAndKey> leaf = ca->leafCertAndKey("api.openai.com");
  ASSERT_TRUE(leaf);
  EXPECT_TRUE(testing::isEmptyDirectory(home.tempDirectory())) << "working directory removed";

  // Two openssl runs with exactly these arguments, inside one fresh working directory.
  std::vector<RecordingRunner::Call> calls = runner.recorded();
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(calls[0].arguments.size(), 11u);
  fs::path work = fs::path(calls[0].arguments[6]).parent_path();
  EXPECT_EQ(work.parent_path(), home.tempDirectory());
  EXPECT_THAT(work.filename().string(),
              ::testing::MatchesRegex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                                      "[0-9A-F]{12}"));
  auto in = [&](const char* name) { return (work / name).string(); };
  EXPECT_EQ(calls[0].executable, kOpenssl);
  EXPECT_THAT(calls[0].arguments,
              ElementsAre("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", in("leaf.key"),
                          "-out", in("leaf.csr"), "-subj", "/CN=api.openai.com"));
  EXPECT_EQ(calls[1].executable, kOpenssl);
  EXPECT_THAT(calls[1].arguments,
              ElementsAre("x509", "-req", "-in", in("leaf.csr"), "-CA", in("ca.pem"), "-CAkey",
                          in("ca.key"), "-CAcreateserial", "-out", in("leaf.pem"), "-days", "365",
                          "-sha256", "-extfile", in("ext.cnf")));

  fs::path certFile = saved("leaf.pem", leaf->cert);
  fs::path keyFile = saved("leaf.key", leaf->key);
  std::optional<std::string> text =
      testing::openssl({"x509", "-in", certFile.string(), "-noout", "-text"});
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr("Subject: CN = api.openai.com\n"));
  EXPECT_THAT(*text, HasSubstr("Issuer: CN = Kestrune Proxy CA, O = Kestrune\n"));
  EXPECT_THAT(*text, HasSubstr("Signature Algorithm: sha256WithRSAEncryption"));
  EXPECT_THAT(*text, HasSubstr("Public-Key: (2048 bit)"));
  EXPECT_THAT(*text, HasSubstr("X509v3 Subject Alternative Name: \n                "
                               "DNS:api.openai.com\n"));
  EXPECT_THAT(*text, HasSubstr("X509v3 Extended Key Usage: \n                "
                               "TLS Web Server Authentication\n"));
  EXPECT_THAT(*text, HasSubstr("X509v3 Basic Constraints: \n                CA:FALSE"));
  EXPECT_THAT(*text, HasSubstr("X509v3 Key Usage: \n                Digital Signature, "
                               "Key Encipherment\n"));
  EXPECT_THAT(*text, HasSubstr("X509v3 Authority Key Identifier:"));

  // Valid now for 365 days: still valid in 364 days, expired in 366.
  EXPECT_TRUE(testing::openssl(
      {"x509", "-in", certFile.string(), "-noout", "-checkend", std::to_string(364 * 86400)}));
  EXPECT_FALSE(testing::openssl(
      {"x509", "-in", certFile.string(), "-noout", "-checkend", std::to_string(366 * 86400)}));

  std::optional<std::string> verified =
      testing::openssl({"verify", "-CAfile", (appDir() / "ca.pem").string(), "-purpose",
                        "sslserver", "-verify_hostname", "api.openai.com", certFile.string()});
  ASSERT_TRUE(verified);
  EXPECT_THAT(*verified, HasSubstr(": OK"));

  EXPECT_EQ(testing::openssl({"pkey", "-pubout", "-in", keyFile.string()}),
            testing::openssl({"x509", "-noout", "-pubkey", "-in", certFile.string()}))
      << "the key belongs to the certificate";
}

TEST_F(CertificateAuthorityTest, WorkingDirectoryIsInThePrivateRuntimeDirectoryWhenThereIsOne) {
  auto ca = installedCA();
  const fs::path runtime = home.root() / "runtime";
  fs::create_directories(runtime);
  const fs::path open = home.root() / "open-runtime";
  fs::create_directories(open);
  ::chmod(open.c_str(), 0755);
  testing::writeTextFile(home.root() / "runtime-file", "");

  // Where each issuance's directory went, and its mode while openssl ran.
  fs::path workParent;
  mode_t workMode = 0;
  runner.setOverride([&](const RecordingRunner::Call& call) -> std::optional<ProcessResult> {
    if (call.arguments.size() == 11) {
      fs::path work = fs::path(call.arguments[6]).parent_path();
      workParent = work.parent_path();
      workMode = fileMode(work);
    }
    return std::nullopt;  // run the real openssl
  });

  struct Case {
    const char* what;
    std::optional<std::string> runtimeDir;
    mode_t runtimeMode;
    fs::path expectedParent;
  } cases[] = {
      {"private runtime directory", runtime.string(), 0700, runtime},
      {"no runtime directory", std::nullopt, 0, home.tempDirectory()},
      {"readable by others", open.string(), 0755, home.tempDirectory()},
      {"not a directory", (home.root() / "runtime-file").string(), 0, home.tempDirectory()},
      {"missing", (home.root() / "nowhere").string(), 0, home.tempDirectory()},
      {"relative", "runtime", 0, home.tempDirectory()},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.runtimeMode != 0) {
      ::chmod(c.runtimeDir->c_str(), c.runtimeMode);
    }
    testing::ScopedEnv runtimeDirectory("XDG_RUNTIME_DIR", c.runtimeDir);
    workParent.clear();
    ASSERT_TRUE(ca->leafCertAndKey("host" + std::to_string(n++) + ".example"));
    EXPECT_EQ(workParent, c.expectedParent);
    EXPECT_EQ(workMode, 0700u);
    EXPECT_TRUE(testing::isEmptyDirectory(c.expectedParent)) << "working directory removed";
  }
}

TEST_F(CertificateAuthorityTest, CacheAnswersRepeatsAndKeysAreCaseSensitive) {
  auto ca = installedCA();
  std::optional<CertificateAndKey> first = ca->leafCertAndKey("api.openai.com");
  ASSERT_TRUE(first);
  runner.reset();

  EXPECT_EQ(ca->leafCertAndKey("api.openai.com"), first);
  EXPECT_EQ(runner.count(), 0u) << "the second request runs nothing";

  std::optional<CertificateAndKey> upper = ca->leafCertAndKey("API.openai.com");
  ASSERT_TRUE(upper);
  EXPECT_EQ(runner.count(), 2u) << "another spelling is another entry";
  EXPECT_NE(upper->cert, first->cert);
  EXPECT_THAT(*testing::openssl(
                  {"x509", "-in", saved("upper.pem", upper->cert).string(), "-noout", "-subject"}),
              HasSubstr("CN = API.openai.com"));
  EXPECT_EQ(ca->cachedLeafCount(), 2u);
  EXPECT_TRUE(testing::isEmptyDirectory(home.tempDirectory()));
}

TEST_F(CertificateAuthorityTest, RefusedHostsRunNothing) {
  auto ca = installedCA();
  for (const char* host : {"bad_host.example", "api.openai.com ", "api openai.com", "", "::1",
                           "[2001:db8::1]", "api.openai.com:443",
                           "b\xC3\xBC"
                           "cher.example",
                           "api.openai.com\n"}) {
    EXPECT_FALSE(ca->leafCertAndKey(host)) << '"' << host << '"';
  }
  EXPECT_EQ(runner.count(), 0u);
  EXPECT_EQ(ca->cachedLeafCount(), 0u);
  EXPECT_TRUE(testing::isEmptyDirectory(home.tempDirectory()));
}

TEST_F(CertificateAuthorityTest, FailedIssuanceLeavesNoWorkingDirectory) {
  auto ca = installedCA();
  // A name longer than a certificate's common name may be makes the real openssl fail.
  EXPECT_FALSE(ca->leafCertAndKey(std::string(70, 'a') + ".example"));
  EXPECT_EQ(runner.count(), 1u);
  EXPECT_TRUE(testing::isEmptyDirectory(home.tempDirectory()));

  for (const char* failing : {"req", "x509"}) {
    runner.reset();
    runner.setOverride(
        [failing](const RecordingRunner::Call& call) -> std::optional<ProcessResult> {
          if (call.arguments.at(0) == failing) {
            return ProcessResult{};  // not started
          }
          return std::nullopt;
        });
    EXPECT_FALSE(ca->leafCertAndKey("api.openai.com")) << failing;
    EXPECT_TRUE(testing::isEmptyDirectory(home.tempDirectory())) << failing;
  }
  EXPECT_EQ(ca->cachedLeafCount(), 0u);
}

// The cache bound is about the cache, not about openssl, so this test answers the two
// openssl runs itself with files made once by the real tool.
TEST_F(CertificateAuthorityTest, CacheHoldsAtMost200Hosts) {
  auto ca = installedCA();
  std::optional<CertificateAndKey> real = ca->leafCertAndKey("template.example");
  ASSERT_TRUE(real);
  runner.setOverride([&real](const RecordingRunner::Call& call) -> std::optional<ProcessResult> {
    const std::vector<std::string>& a = call.arguments;
    if (a.at(0) == "req") {
      testing::writeTextFile(a.at(6), real->key);
      testing::writeTextFile(a.at(8), "csr " + a.at(10));
    } else {
      std::string csr = *readFile(a.at(3));
      testing::writeTextFile(a.at(10), real->cert + csr);
    }
    ProcessResult done;
    done.started = true;
    done.exitStatus = 0;
    return done;
  });

  // 200 more hosts from several threads at once: with the template's entry that makes 201
  // insertions.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&ca, t] {
      for (int i = t; i < 200; i += 4) {
        std::string host = "host" + std::to_string(1000 + i) + ".example";
        std::optional<CertificateAndKey> leaf = ca->leafCertAndKey(host);
        EXPECT_TRUE(leaf && leaf->cert.ends_with("csr /CN=" + host)) << host;
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(ca->cachedLeafCount(), 200u);

  ASSERT_TRUE(ca->leafCertAndKey("zz-201st.example"));
  EXPECT_EQ(ca->cachedLeafCount(), 200u);
  runner.reset();
  EXPECT_TRUE(ca->leafCertAndKey("zz-201st.example"));
  EXPECT_EQ(runner.count(), 0u) << "the newest host stays cached";
  EXPECT_TRUE(testing::isEmptyDirectory(home.tempDirectory()));
}

TEST_F(CertificateAuthorityTest, ConcurrentFirstRequestsEachGetAValidLeaf) {
  auto ca = installedCA();
  std::vector<std::optional<CertificateAndKey>> results(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = ca->leafCertAndKey("api.anthropic.com"); });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  std::set<std::string> workingDirectories;
  for (const RecordingRunner::Call& call : runner.recorded()) {
    if (call.arguments.at(0) == "req") {
      workingDirectories.insert(fs::path(call.arguments.at(6)).parent_path().string());
    }
  }
  EXPECT_EQ(workingDirectories.size(), runner.count() / 2) << "one directory per issuance";
  for (const auto& result : results) {
    ASSERT_TRUE(result);
    fs::path certFile = saved("leaf.pem", result->cert);
    EXPECT_TRUE(
        testing::openssl({"verify", "-CAfile", (appDir() / "ca.pem").string(), certFile.string()}));
  }
  EXPECT_EQ(ca->cachedLeafCount(), 1u);
  EXPECT_TRUE(testing::isEmptyDirectory(home.tempDirectory()));
}

// Holds every leaf key generation ("openssl req -new") until released.
class LeafGate {
 public:
  explicit LeafGate(RecordingRunner& runner) {
    runner.setOverride([this](const RecordingRunner::Call& call) -> std::optional<ProcessResult> {
      if (call.arguments.size() > 1 && call.arguments[1] == "-new") {
        std::unique_lock<std::mutex> guard(lock);
        ++held;
        changed.notify_all();
        changed.wait(guard, [this] { return open; });
      }
      return std::nullopt;  // then run the real tool
    });
  }
  bool waitUntilHeld(int count) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(20), [&] { return held >= count; });
  }
  void release() {
    std::lock_guard<std::mutex> guard(lock);
    open = true;
    changed.notify_all();
  }

 private:
  std::mutex lock;
  std::condition_variable changed;
  int held = 0;
  bool open = false;
};

std::optional<CertificateAndKey> waitFor(std::future<std::optional<CertificateAndKey>>& future) {
  EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return future.get();
}

TEST_F(CertificateAuthorityTest, BackgroundIssuanceIsSharedByRequestsForTheSameHost) {
  auto ca = installedCA();
  LeafGate gate(runner);
  std::promise<std::optional<CertificateAndKey>> first, second;
  ca->issueLeaf("api.openai.com", [&](auto leaf) { first.set_value(leaf); });
  ASSERT_TRUE(gate.waitUntilHeld(1));
  ca->issueLeaf("api.openai.com", [&](auto leaf) { second.set_value(leaf); });
  gate.release();

  auto firstFuture = first.get_future();
  auto secondFuture = second.get_future();
  std::optional<CertificateAndKey> a = waitFor(firstFuture);
  std::optional<CertificateAndKey> b = waitFor(secondFuture);
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  EXPECT_EQ(runner.count(), 2u) << "one issuance: one key generation, one signing";
  EXPECT_EQ(ca->cachedLeaf("api.openai.com"), a);
}

TEST_F(CertificateAuthorityTest, LeafOfACaRemovedDuringIssuanceIsNeverCached) {
  auto ca = installedCA();
  LeafGate gate(runner);
  std::promise<std::optional<CertificateAndKey>> issued;
  ca->issueLeaf("api.anthropic.com", [&](auto leaf) { issued.set_value(leaf); });
  ASSERT_TRUE(gate.waitUntilHeld(1));
  ca->uninstallCA();
  ASSERT_TRUE(ca->installCA());  // a new CA, while the old one's leaf is still being made
  gate.release();

  auto future = issued.get_future();
  EXPECT_TRUE(waitFor(future)) << "the caller still gets what was issued for it";
  EXPECT_FALSE(ca->cachedLeaf("api.anthropic.com")) << "but it is not kept for later ones";
  EXPECT_EQ(ca->cachedLeafCount(), 0u);
}

// Holds the key generation of one host until released, and notes the order in which
// hosts' key generations begin.
class HostGate {
 public:
  HostGate(RecordingRunner& runner, std::string heldHost) : heldHost(std::move(heldHost)) {
    runner.setOverride([this](const RecordingRunner::Call& call) -> std::optional<ProcessResult> {
      if (call.arguments.size() > 10 && call.arguments[1] == "-new") {
        std::string host = call.arguments[10].substr(4);  // "/CN=<host>"
        std::unique_lock<std::mutex> guard(lock);
        begun.push_back(host);
        changed.notify_all();
        if (host == this->heldHost) {
          changed.wait(guard, [this] { return open; });
        }
      }
      return std::nullopt;
    });
  }
  bool waitUntilBegun(size_t count) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(30), [&] { return begun.size() >= count; });
  }
  void release() {
    std::lock_guard<std::mutex> guard(lock);
    open = true;
    changed.notify_all();
  }
  std::vector<std::string> order() {
    std::lock_guard<std::mutex> guard(lock);
    return begun;
  }

 private:
  std::string heldHost;
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> begun;
  bool open = false;
};

// A connection's issuance never queues behind pre-issuance: pre-issuances run one at a time,
// a waited-for host starts before every pre-issuance not yet begun, and a queued
// pre-issuance of the host a connection now waits for moves up.
TEST_F(CertificateAuthorityTest, IssuanceAConnectionWaitsForGoesAheadOfPreissuance) {
  auto ca = installedCA();
  HostGate gate(runner, "pre-1.example");
  ca->preissueLeaves({"pre-1.example", "pre-2.example", "pre-3.example"});
  ASSERT_TRUE(gate.waitUntilBegun(1));  // pre-1 holds one worker; the others are queued

  std::promise<std::optional<CertificateAndKey>> queuedHost, newHost;
  ca->issueLeaf("pre-3.example", [&](auto leaf) { queuedHost.set_value(leaf); });
  ca->issueLeaf("api.openai.com", [&](auto leaf) { newHost.set_value(leaf); });
  auto queuedFuture = queuedHost.get_future();
  auto newFuture = newHost.get_future();
  EXPECT_TRUE(waitFor(queuedFuture)) << "issued while a pre-issuance still holds a worker";
  EXPECT_TRUE(waitFor(newFuture));

  gate.release();
  for (int i = 0; i < 600 && ca->cachedLeafCount() < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_THAT(gate.order(),
              ElementsAre("pre-1.example", "pre-3.example", "api.openai.com", "pre-2.example"));
  EXPECT_EQ(ca->cachedLeafCount(), 4u);
  EXPECT_EQ(runner.count(), 8u) << "each host issued once";
}

TEST_F(CertificateAuthorityTest, PreissuesOnlyIssuableHostsAndOnlyWithACA) {
  auto ca = makeCA();
  ca->preissueLeaves({"api.openai.com"});
  EXPECT_EQ(runner.count(), 0u) << "no CA held: nothing to issue";

  ASSERT_TRUE(ca->installCA());
  runner.reset();
  ca->preissueLeaves({"api.openai.com", "bad_host.example", "", "api.groq.com"});
  for (int i = 0; i < 600 && ca->cachedLeafCount() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(ca->cachedLeaf("api.openai.com"));
  EXPECT_TRUE(ca->cachedLeaf("api.groq.com"));
  EXPECT_EQ(runner.count(), 4u);

  ca->preissueLeaves({"api.openai.com", "api.groq.com"});
  EXPECT_EQ(runner.count(), 4u) << "cached hosts are not issued again";
}

}  // namespace
}  // namespace kestrune
