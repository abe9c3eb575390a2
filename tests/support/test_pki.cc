/*
 * Creates a throw-away certificate authority and server certificates by running the openssl
 * command-line tool, then loads the written PEM files into TestCertificate values. The constructor
 * writes the root into the directory first, and issueWith signs with those root files unless it
 * self-signs. issue and issueFor differ only in the subjectAltName text they pass to issueWith.
 * All output files are named after the caller's name, so reusing a name overwrites them.
 */
#include "support/test_pki.h"

#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "platform/file_util.h"

namespace kestrune::testing {
namespace {

// ASSERT_TRUE returns only from this helper, so after a failed run the caller goes on and loads
// whatever files exist.
void openssl(const std::vector<std::string>& arguments) {
  ProcessOptions options;
  options.captureErrorOutput = true;
  ProcessResult result = runProcess("/usr/bin/openssl", arguments, options);
  ASSERT_TRUE(result.succeeded()) << "openssl failed: " << result.errorOutput;
}

TestCertificate load(const std::filesystem::path& cert, const std::filesystem::path& key) {
  // A missing file becomes an empty text, so an openssl failure shows up as empty PEM fields.
  return TestCertificate{cert, key, readFile(cert).value_or(""), readFile(key).value_or("")};
}

}  // namespace

TestPki::TestPki(const std::filesystem::path& directory) : directory(directory) {
  std::filesystem::create_directories(directory);
  std::filesystem::path cert = directory / "test-root.pem";
  std::filesystem::path key = directory / "test-root.key";
  openssl({"req", "-x509", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out",
           cert.string(), "-days", "30", "-subj", "/CN=Kestrune Test Root", "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"});
  rootCertificate = load(cert, key);
}

TestCertificate TestPki::issueFor(const std::string& name,
                                  const std::vector<std::string>& dnsNames) const {
  std::string alternatives;
  for (const std::string& dnsName : dnsNames) {
    // For {"a.example", "b.example"} this builds "DNS:a.example,DNS:b.example".
    alternatives += (alternatives.empty() ? "DNS:" : ",DNS:") + dnsName;
  }
  // The first name also becomes the common name, so dnsNames must not be empty.
  return issueWith(name, dnsNames.front(), alternatives, false);
}

TestCertificate TestPki::issue(const std::string& name, const std::string& dnsName,
                               bool selfSigned) const {
  return issueWith(name, dnsName, "DNS:" + dnsName, selfSigned);
}

TestCertificate TestPki::issueWith(const std::string& name, const std::string& dnsName,
                                   const std::string& alternatives, bool selfSigned) const {
  std::filesystem::path cert = directory / (name + ".pem");
  std::filesystem::path key = directory / (name + ".key");
  std::filesystem::path csr = directory / (name + ".csr");
  std::filesystem::path ext = directory / (name + ".ext");
  writeFileAtomically(ext,
                      "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                      "subjectAltName=" +
                          alternatives + "\n");
  // The self-signed branch passes subjectAltName on the command line. The extension file, with
  // CA:FALSE and serverAuth, is used only when signing with the root.
  if (selfSigned) {
    openssl({"req", "-x509", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(),
             "-out", cert.string(), "-days", "30", "-subj", "/CN=" + dnsName, "-addext",
             "subjectAltName=" + alternatives});
  } else {
    openssl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out",
             csr.string(), "-subj", "/CN=" + dnsName});
    openssl({"x509", "-req", "-in", csr.string(), "-CA", rootCertificate.certFile.string(),
             "-CAkey", rootCertificate.keyFile.string(), "-CAcreateserial", "-out", cert.string(),
             "-days", "30", "-sha256", "-extfile", ext.string()});
  }
  return load(cert, key);
}

}  // namespace kestrune::testing
