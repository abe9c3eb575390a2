#ifndef KESTRUNE_TRUST_LEAF_ISSUER_H_
#define KESTRUNE_TRUST_LEAF_ISSUER_H_

#include <memory>
#include <optional>
#include <string>

namespace kestrune {

// A certificate and its private key, both as PEM text.
struct CertificateAndKey {
  std::string cert;
  std::string key;

  bool operator==(const CertificateAndKey&) const = default;
};

// Issues leaf certificates in process with libcrypto, signed by one CA whose certificate and
// private key it holds in memory (parsed once; the key is never written anywhere).
//
// Each leaf has a fresh EC P-256 key and the profile interception has always used: subject
// CN=<host>, the CA's subject as issuer, a random positive 159-bit serial, valid from now
// for 365 days, signed with SHA-256, and the extensions authorityKeyIdentifier (key id),
// basicConstraints CA:FALSE, keyUsage digitalSignature+keyEncipherment, extendedKeyUsage
// serverAuth, subjectAltName DNS:<host> and subjectKeyIdentifier (hash).
//
// Immutable once made: issue() may be called from many threads at once.
class LeafIssuer {
 public:
  // Why a CA pair cannot issue.
  enum class LoadError {
    kBadCertificate,  // not one PEM certificate libcrypto can read
    kBadKey,          // not a PEM private key libcrypto can read
    kKeyMismatch,     // the key does not belong to the certificate
    kNotACA,          // the certificate may not sign other certificates
  };

  // An issuer for the CA in `certPEM` and `keyPEM`, or why there cannot be one.
  static std::shared_ptr<const LeafIssuer> load(const std::string& certPEM,
                                                const std::string& keyPEM, LoadError* error);

  // A short English description of `error` for logs and status.
  static const char* describe(LoadError error);

  ~LeafIssuer();
  LeafIssuer(const LeafIssuer&) = delete;
  LeafIssuer& operator=(const LeafIssuer&) = delete;

  // A certificate (PEM) and its PKCS#8 private key (PEM) for `host`; nothing when libcrypto
  // fails (a host longer than a common name may be, say). `host` is put into the subject
  // and subjectAltName as given: the caller checks that it is a plain DNS name.
  std::optional<CertificateAndKey> issue(const std::string& host) const;

  // Issues one throwaway leaf and reads it back as the proxy reads its leaves, keeping
  // nothing. libcrypto sets up its encoders and decoders on their first use (tens of
  // milliseconds on a busy machine); done ahead, that cost does not fall on a connection.
  void warmUp() const;

 private:
  struct Material;
  explicit LeafIssuer(std::unique_ptr<Material> material);
  std::optional<CertificateAndKey> tryIssue(const std::string& host) const;
  std::unique_ptr<Material> material;
};

}  // namespace kestrune

#endif  // KESTRUNE_TRUST_LEAF_ISSUER_H_
