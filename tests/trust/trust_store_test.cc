/*
 * Tests NssTrustStore inside a temporary home. SetUp makes a fresh self-signed CA with openssl,
 * and store() builds a trust store that reads system roots from a chosen file. The tests check
 * that trust() adds the CA to the user NSS database and writes a bundle of those roots followed by
 * the CA beside the certificate, and that distrust() undoes both. Profile databases under
 * .mozilla/firefox, including a damaged one, are covered too.
 */
#include "trust/trust_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/file_util.h"
#include "support/temp_home.h"
#include "trust/ca_test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempHome;

class NssTrustStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(caDir);
    // -nodes leaves the key unencrypted, and the CN is the nickname that the certutil checks below
    // search for.
    ASSERT_TRUE(testing::openssl({"req", "-x509", "-new", "-newkey", "rsa:2048", "-keyout",
                                  (caDir / "ca.key").string(), "-out", caCert.string(), "-days",
                                  "30", "-nodes", "-subj", "/CN=Kestrune Proxy CA/O=Kestrune"}));
  }

  NssTrustStore store(const fs::path& roots) {
    NssTrustStore::Options options;
    options.systemRootsPath = roots;
    return NssTrustStore(options);
  }

  TempHome home;
  fs::path caDir = home.root() / "ca";
  fs::path caCert = caDir / "ca.pem";
  fs::path userDatabase = home.root() / "home" / ".pki" / "nssdb";
};

TEST_F(NssTrustStoreTest, CreatesTheUserDatabaseAndWritesTheBundle) {
  testing::writeTextFile(home.root() / "roots.crt", "ROOT ONE\nROOT TWO");  // no final newline
  NssTrustStore trustStore = store(home.root() / "roots.crt");
  ASSERT_TRUE(trustStore.trust(caCert));

  EXPECT_TRUE(fs::exists(userDatabase / "cert9.db"));
  // Exactly owner read/write/execute (0700), with nothing for group or others.
  EXPECT_EQ(fs::status(userDatabase).permissions(), fs::perms::owner_all);
  // In certutil's flags, "C,," marks a CA trusted for SSL only, with the email and object-signing
  // fields empty.
  EXPECT_THAT(testing::certutilList(userDatabase), ContainsRegex("Kestrune Proxy CA +C,,"))
      << "an empty-password database is readable without prompting";

  EXPECT_EQ(caBundlePathFor(caCert), caDir / "ca-bundle.pem");
  EXPECT_EQ(readFile(caDir / "ca-bundle.pem"), "ROOT ONE\nROOT TWO\n" + *readFile(caCert));

  trustStore.distrust(caCert);
  EXPECT_THAT(testing::certutilList(userDatabase), Not(HasSubstr("Kestrune Proxy CA")));
  EXPECT_FALSE(fs::exists(caDir / "ca-bundle.pem"));
  EXPECT_TRUE(fs::exists(caCert)) << "the certificate file is not the trust store's";
}

TEST_F(NssTrustStoreTest, MissingSystemRootsStillGiveABundle) {
  ASSERT_TRUE(store(home.root() / "missing.crt").trust(caCert));
  // With no roots file, the bundle holds only the CA certificate.
  EXPECT_EQ(readFile(caDir / "ca-bundle.pem"), readFile(caCert));
}

TEST_F(NssTrustStoreTest, ProfilesAreBestEffortAndDistrustCreatesNothing) {
  fs::path firefox = home.root() / "home" / ".mozilla" / "firefox";
  testing::createNssDatabase(firefox / "b.second");
  testing::createNssDatabase(firefox / "a.first");
  // A profile whose database is damaged must not stop the others or the user database.
  fs::create_directories(firefox / "c.broken");
  testing::writeTextFile(firefox / "c.broken" / "cert9.db", "garbage");
  // Listed sorted by name, not by creation order, and the damaged profile is still included.
  EXPECT_EQ(
      NssTrustStore::firefoxProfileDirectories(),
      (std::vector<fs::path>{firefox / "a.first", firefox / "b.second", firefox / "c.broken"}));

  NssTrustStore trustStore = store("/etc/ssl/certs/ca-certificates.crt");
  ASSERT_TRUE(trustStore.trust(caCert));
  EXPECT_THAT(testing::certutilList(firefox / "a.first"), ContainsRegex("Kestrune Proxy CA +C,,"));
  EXPECT_THAT(testing::certutilList(firefox / "b.second"), ContainsRegex("Kestrune Proxy CA +C,,"));
  trustStore.distrust(caCert);
  EXPECT_THAT(testing::certutilList(firefox / "a.first"), Not(HasSubstr("Kestrune Proxy CA")));
  EXPECT_THAT(testing::certutilList(firefox / "b.second"), Not(HasSubstr("Kestrune Proxy CA")));

  // With no user database, removal leaves the home untouched.
  fs::remove_all(home.root() / "home" / ".pki");
  // This repeats a removal after the .pki directory was deleted, so it must not recreate the user
  // database.
  trustStore.distrust(caCert);
  EXPECT_FALSE(fs::exists(home.root() / "home" / ".pki"));
}

}  // namespace
}  // namespace kestrune
