#include "trust/certificate_authority.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include "platform/child_process.h"
#include "platform/file_util.h"
#include "support/temp_home.h"
#include "support/test_upstream.h"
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
    return std::make_unique<CertificateAuthority>(
        CertificateAuthority::Dependencies{secrets, std::make_shared<NssTrustStore>(trustOptions),
                                           runner.runner(), [this](const std::string& host) {
                                             ++issuances;
                                             if (issueHook) {
                                               issueHook(host);
                                             }
                                           }});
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
  // Leaves begun, and what runs on the issuing thread just before each (set before issuing).
  std::atomic<int> issuances{0};
  std::function<void(const std::string&)> issueHook;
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
  const fs::path runtime = home.root() / "runtime";
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  testing::ScopedEnv runtimeDirectory("XDG_RUNTIME_DIR", runtime.string());

  std::optional<CertificateAndKey> leaf = ca->leafCertAndKey("api.openai.com");
  ASSERT_TRUE(leaf);
  EXPECT_EQ(runner.count(), 0u) << "issued in process: no openssl run";
  EXPECT_TRUE(testing::isEmptyDirectory(home.tempDirectory())) << "no copy of the CA key";
  EXPECT_TRUE(testing::isEmptyDirectory(runtime)) << "no copy of the CA key";
  EXPECT_THAT(leaf->key, HasSubstr("-----BEGIN PRIVATE KEY-----")) << "PKCS#8, unencrypted";

  fs::path certFile = saved("leaf.pem", leaf->cert);
  fs::path keyFile = saved("leaf.key", leaf->key);
  std::optional<std::string> text =
      testing::openssl({"x509", "-in", certFile.string(), "-noout", "-text"});
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr("Version: 3 (0x2)"));
  EXPECT_THAT(*text, HasSubstr("Subject: CN = api.openai.com\n"));
  EXPECT_THAT(*text, HasSubstr("Issuer: CN = Kestrune Proxy CA, O = Kestrune\n"));
  EXPECT_THAT(*text, HasSubstr("Signature Algorithm: sha256WithRSAEncryption"));
  EXPECT_THAT(*text, HasSubstr("Public-Key: (256 bit)"));
  EXPECT_THAT(*text, HasSubstr("NIST CURVE: P-256"));
  EXPECT_THAT(*text, HasSubstr("X509v3 Subject Alternative Name: \n                "
                               "DNS:api.openai.com\n"));
  EXPECT_THAT(*text, HasSubstr("X509v3 Extended Key Usage: \n                "
                               "TLS Web Server Authentication\n"));
  EXPECT_THAT(*text, HasSubstr("X509v3 Basic Constraints: \n                CA:FALSE"));
  EXPECT_THAT(*text, HasSubstr("X509v3 Key Usage: \n                Digital Signature, "
                               "Key Encipherment\n"));
  EXPECT_THAT(*text, HasSubstr("X509v3 Authority Key Identifier:"));
  EXPECT_THAT(*text, HasSubstr("X509v3 Subject Key Identifier:"));
  EXPECT_THAT(*text, Not(HasSubstr("critical")));

  // The authority key identifier is the CA's subject key identifier.
  std::optional<std::string> caText = testing::openssl(
      {"x509", "-in", (appDir() / "ca.pem").string(), "-noout", "-ext", "subjectKeyIdentifier"});
  ASSERT_TRUE(caText);
  std::string caKeyId = caText->substr(caText->find('\n') + 1);
  caKeyId.erase(0, caKeyId.find_first_not_of(' '));
  caKeyId.erase(caKeyId.find_last_not_of('\n') + 1);
  EXPECT_THAT(*text, HasSubstr("X509v3 Authority Key Identifier: \n                " + caKeyId));

  // A random, positive serial of at most 20 octets; another leaf gets another.
  std::optional<std::string> serial =
      testing::openssl({"x509", "-in", certFile.string(), "-noout", "-serial"});
  ASSERT_TRUE(serial);
  EXPECT_THAT(*serial, ::testing::MatchesRegex("serial=[0-7]?[0-9A-F]{1,39}\n"));
  std::optional<CertificateAndKey> other = ca->leafCertAndKey("api.anthropic.com");
  ASSERT_TRUE(other);
  EXPECT_NE(testing::openssl(
                {"x509", "-in", saved("other.pem", other->cert).string(), "-noout", "-serial"}),
            serial);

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
  EXPECT_FALSE(
      testing::openssl({"verify", "-CAfile", (appDir() / "ca.pem").string(), "-purpose",
                        "sslserver", "-verify_hostname", "api.anthropic.com", certFile.string()}))
      << "the leaf names one host only";

  EXPECT_EQ(testing::openssl({"pkey", "-pubout", "-in", keyFile.string()}),
            testing::openssl({"x509", "-noout", "-pubkey", "-in", certFile.string()}))
      << "the key belongs to the certificate";
}

// What a client checks, in a real handshake: curl (OpenSSL, the CA as its only root) with
// the leaf served on loopback, under the right name and under another.
TEST_F(CertificateAuthorityTest, ClientsAcceptTheLeafForItsHostOnly) {
  auto ca = installedCA();
  std::optional<CertificateAndKey> leaf = ca->leafCertAndKey("api.openai.com");
  ASSERT_TRUE(leaf);
  testing::TestCertificate served{saved("served.pem", leaf->cert), saved("served.key", leaf->key),
                                  leaf->cert, leaf->key};
  testing::TestUpstream server(served);
  const std::string port = std::to_string(server.port());

  ProcessOptions capture;
  capture.captureOutput = true;
  capture.captureErrorOutput = true;
  auto curl = [&](const std::string& host) {
    return runProcess("/usr/bin/curl",
                      {"--silent", "--show-error", "--max-time", "20", "--noproxy", "*", "--cacert",
                       (appDir() / "ca.pem").string(), "--resolve",
                       host + ":" + port + ":127.0.0.1", "https://" + host + ":" + port + "/"},
                      capture);
  };
  ProcessResult good = curl("api.openai.com");
  EXPECT_TRUE(good.succeeded()) << good.errorOutput;
  EXPECT_EQ(good.output, "{\"ok\":true}");

  ProcessResult wrongName = curl("api.anthropic.com");
  EXPECT_FALSE(wrongName.succeeded());
  EXPECT_THAT(wrongName.errorOutput, HasSubstr("SSL"));
}

// A CA found at load that cannot sign leaves is not used, says why, and is replaced (the
// refused certificate kept aside) when a CA is installed.
TEST_F(CertificateAuthorityTest, UnusableCAAtLoadIsReportedAndReplaced) {
  // Another authority's pair, and a certificate that is no CA, made by the real tool.
  fs::path other = home.root() / "other";
  fs::create_directories(other);
  ASSERT_TRUE(testing::openssl({"req", "-x509", "-new", "-newkey", "rsa:2048", "-keyout",
                                (other / "ca.key").string(), "-out", (other / "ca.pem").string(),
                                "-days", "30", "-nodes", "-subj", "/CN=Other CA", "-addext",
                                "basicConstraints=critical,CA:TRUE"}));
  ASSERT_TRUE(testing::openssl(
      {"req", "-x509", "-new", "-newkey", "rsa:2048", "-keyout", (other / "leaf.key").string(),
       "-out", (other / "leaf.pem").string(), "-days", "30", "-nodes", "-subj", "/CN=leaf.example",
       "-addext", "basicConstraints=CA:FALSE", "-addext", "keyUsage=digitalSignature"}));
  const std::string ourKey = *[&] {
    auto ca = installedCA();
    return secrets->key;
  }();
  const std::string ourCert = *readFile(appDir() / "ca.pem");

  struct Case {
    const char* what;
    std::string cert;
    std::string key;
    const char* problem;
  } cases[] = {
      {"garbage ca.pem", "not a certificate\n", ourKey, "cannot be read"},
      {"foreign ca.pem", *readFile(other / "ca.pem"), ourKey, "does not belong"},
      {"foreign key", ourCert, *readFile(other / "ca.key"), "does not belong"},
      {"garbage key", ourCert, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "key cannot be read"},
      {"not a CA", *readFile(other / "leaf.pem"), *readFile(other / "leaf.key"), "may not sign"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::writeTextFile(appDir() / "ca.pem", c.cert);
    secrets->key = c.key;
    auto ca = makeCA();
    EXPECT_FALSE(ca->isInstalled());
    EXPECT_FALSE(ca->caCertFilePath());
    ASSERT_TRUE(ca->loadProblem());
    EXPECT_THAT(*ca->loadProblem(), HasSubstr(c.problem));
    EXPECT_FALSE(ca->leafCertAndKey("api.openai.com"));

    ASSERT_TRUE(ca->installCA());
    EXPECT_FALSE(ca->loadProblem());
    EXPECT_EQ(readFile(appDir() / "ca.pem.rejected"), c.cert) << "kept aside, not lost";
    std::optional<CertificateAndKey> leaf = ca->leafCertAndKey("api.openai.com");
    ASSERT_TRUE(leaf);
    EXPECT_TRUE(testing::openssl({"verify", "-CAfile", (appDir() / "ca.pem").string(),
                                  saved("leaf.pem", leaf->cert).string()}));
    EXPECT_FALSE(makeCA()->loadProblem()) << "the new CA loads";
  }
}

TEST_F(CertificateAuthorityTest, CacheAnswersRepeatsAndKeysAreCaseSensitive) {
  auto ca = installedCA();
  std::optional<CertificateAndKey> first = ca->leafCertAndKey("api.openai.com");
  ASSERT_TRUE(first);
  EXPECT_EQ(issuances, 1);

  EXPECT_EQ(ca->leafCertAndKey("api.openai.com"), first);
  EXPECT_EQ(issuances, 1) << "the second request issues nothing";

  std::optional<CertificateAndKey> upper = ca->leafCertAndKey("API.openai.com");
  ASSERT_TRUE(upper);
  EXPECT_EQ(issuances, 2) << "another spelling is another entry";
  EXPECT_NE(upper->cert, first->cert);
  EXPECT_THAT(*testing::openssl(
                  {"x509", "-in", saved("upper.pem", upper->cert).string(), "-noout", "-subject"}),
              HasSubstr("CN = API.openai.com"));
  EXPECT_EQ(ca->cachedLeafCount(), 2u);
  EXPECT_EQ(runner.count(), 0u);
}

TEST_F(CertificateAuthorityTest, RefusedHostsIssueNothing) {
  auto ca = installedCA();
  for (const char* host : {"bad_host.example", "api.openai.com ", "api openai.com", "", "::1",
                           "[2001:db8::1]", "api.openai.com:443", "api.openai.com,DNS:evil.example",
                           "b\xC3\xBC"
                           "cher.example",
                           "api.openai.com\n"}) {
    EXPECT_FALSE(ca->leafCertAndKey(host)) << '"' << host << '"';
  }
  EXPECT_EQ(issuances, 0);
  EXPECT_EQ(ca->cachedLeafCount(), 0u);
}

TEST_F(CertificateAuthorityTest, FailedIssuanceIsNotCached) {
  auto ca = installedCA();
  // A name longer than a certificate's common name may be (64 characters) cannot be issued.
  EXPECT_FALSE(ca->leafCertAndKey(std::string(70, 'a') + ".example"));
  EXPECT_EQ(issuances, 1);
  EXPECT_EQ(ca->cachedLeafCount(), 0u);
  EXPECT_TRUE(ca->leafCertAndKey(std::string(56, 'a') + ".example")) << "64 characters";
}

TEST_F(CertificateAuthorityTest, CacheHoldsAtMost200Hosts) {
  auto ca = installedCA();
  // 201 hosts from several threads at once.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&ca, t] {
      for (int i = t; i < 201; i += 4) {
        std::string host = "host" + std::to_string(1000 + i) + ".example";
        std::optional<CertificateAndKey> leaf = ca->leafCertAndKey(host);
        EXPECT_TRUE(leaf && !leaf->cert.empty()) << host;
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(ca->cachedLeafCount(), 200u);

  ASSERT_TRUE(ca->leafCertAndKey("zz-202nd.example"));
  EXPECT_EQ(ca->cachedLeafCount(), 200u);
  int issued = issuances;
  EXPECT_TRUE(ca->leafCertAndKey("zz-202nd.example"));
  EXPECT_EQ(issuances, issued) << "the newest host stays cached";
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
  for (const auto& result : results) {
    ASSERT_TRUE(result);
    fs::path certFile = saved("leaf.pem", result->cert);
    EXPECT_TRUE(
        testing::openssl({"verify", "-CAfile", (appDir() / "ca.pem").string(), certFile.string()}));
  }
  EXPECT_EQ(ca->cachedLeafCount(), 1u);
}

// Holds every issuance until released.
class LeafGate {
 public:
  explicit LeafGate(std::function<void(const std::string&)>& hook) {
    hook = [this](const std::string&) {
      std::unique_lock<std::mutex> guard(lock);
      ++held;
      changed.notify_all();
      changed.wait(guard, [this] { return open; });
    };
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
  LeafGate gate(issueHook);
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
  EXPECT_EQ(issuances, 1) << "one issuance";
  EXPECT_EQ(ca->cachedLeaf("api.openai.com"), a);
}

TEST_F(CertificateAuthorityTest, LeafOfACaRemovedDuringIssuanceIsNeverCached) {
  auto ca = installedCA();
  LeafGate gate(issueHook);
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

// Holds the issuance of one host until released, and notes the order in which hosts'
// issuances begin.
class HostGate {
 public:
  HostGate(std::function<void(const std::string&)>& hook, std::string heldHost)
      : heldHost(std::move(heldHost)) {
    hook = [this](const std::string& host) {
      std::unique_lock<std::mutex> guard(lock);
      begun.push_back(host);
      changed.notify_all();
      if (host == this->heldHost) {
        changed.wait(guard, [this] { return open; });
      }
    };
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
  HostGate gate(issueHook, "pre-1.example");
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
  EXPECT_EQ(issuances, 4) << "each host issued once";
}

TEST_F(CertificateAuthorityTest, PreissuesOnlyIssuableHostsAndOnlyWithACA) {
  auto ca = makeCA();
  ca->preissueLeaves({"api.openai.com"});
  EXPECT_EQ(issuances, 0) << "no CA held: nothing to issue";

  ASSERT_TRUE(ca->installCA());
  ca->preissueLeaves({"api.openai.com", "bad_host.example", "", "api.groq.com"});
  for (int i = 0; i < 600 && ca->cachedLeafCount() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(ca->cachedLeaf("api.openai.com"));
  EXPECT_TRUE(ca->cachedLeaf("api.groq.com"));
  EXPECT_EQ(issuances, 2);

  ca->preissueLeaves({"api.openai.com", "api.groq.com"});
  EXPECT_EQ(issuances, 2) << "cached hosts are not issued again";
}

}  // namespace
}  // namespace kestrune
