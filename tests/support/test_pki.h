#ifndef KESTRUNE_TESTS_SUPPORT_TEST_PKI_H_
#define KESTRUNE_TESTS_SUPPORT_TEST_PKI_H_

#include <filesystem>
#include <string>
#include <vector>

namespace kestrune::testing {

// A certificate and its key, as PEM files and texts.
struct TestCertificate {
  std::filesystem::path certFile;
  std::filesystem::path keyFile;
  std::string certPem;
  std::string keyPem;
};

// A throw-away PKI made with the real openssl tool: a root that stands in for the public
// roots of the real hosts, and server certificates it signs.
class TestPki {
 public:
  // Creates the root in `directory`.
  explicit TestPki(const std::filesystem::path& directory);

  const TestCertificate& root() const { return rootCertificate; }

  // A server certificate for `dnsName` signed by the root (or self-signed when
  // `selfSigned`), written under `name`.
  TestCertificate issue(const std::string& name, const std::string& dnsName,
                        bool selfSigned = false) const;

  // A certificate signed by the root for every name of `dnsNames` (the first one is also
  // its common name), written under `name`.
  TestCertificate issueFor(const std::string& name, const std::vector<std::string>& dnsNames) const;

 private:
  TestCertificate issueWith(const std::string& name, const std::string& dnsName,
                            const std::string& alternatives, bool selfSigned) const;

  std::filesystem::path directory;
  TestCertificate rootCertificate;
};

}  // namespace kestrune::testing

#endif  // KESTRUNE_TESTS_SUPPORT_TEST_PKI_H_
