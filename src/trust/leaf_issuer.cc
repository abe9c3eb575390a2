/*
 * Parses one CA certificate and key into libcrypto objects held by Material, then builds each leaf
 * from scratch: fresh key, fields, extensions resolved against the CA, signature, and PEM text
 * copied out of memory BIOs. Every libcrypto object sits in an Owned handle, so each early return
 * frees whatever was made so far.
 */
#include "trust/leaf_issuer.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kestrune {
namespace {

constexpr int kValidityDays = 365;
constexpr int kSerialBits = 159;  // positive and at most 20 octets, as openssl picks them

// Wraps a libcrypto free function as a unique_ptr deleter; Owned<T, Free> then releases its object
// on every path.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

using OwnedBio = Owned<BIO, BIO_free_all>;
using OwnedX509 = Owned<X509, X509_free>;
using OwnedKey = Owned<EVP_PKEY, EVP_PKEY_free>;
using OwnedBignum = Owned<BIGNUM, BN_free>;
using OwnedExtension = Owned<X509_EXTENSION, X509_EXTENSION_free>;

// A read-only BIO that reads `text` in place, so the string must outlive the returned BIO.
OwnedBio memoryBio(const std::string& text) {
  return OwnedBio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The pointer refers into the BIO's own buffer, so it is copied before the BIO is freed; an empty
// BIO gives an empty string.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

bool randomSerial(X509* cert) {
  OwnedBignum serial(BN_new());
  if (!serial || BN_rand(serial.get(), kSerialBits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
    return false;
  }
  ASN1_INTEGER* target = X509_get_serialNumber(cert);
  return BN_to_ASN1_INTEGER(serial.get(), target) != nullptr;
}

bool addExtension(X509V3_CTX* context, X509* cert, int nid, const std::string& value) {
  // With no config, value text such as "DNS:a.test" is parsed against the context's issuer and
  // subject; -1 appends the extension after the earlier ones.
  OwnedExtension extension(X509V3_EXT_nconf_nid(nullptr, context, nid, value.c_str()));
  return extension && X509_add_ext(cert, extension.get(), -1) == 1;
}

}  // namespace

struct LeafIssuer::Material {
  OwnedX509 caCert;
  OwnedKey caKey;
};

LeafIssuer::LeafIssuer(std::unique_ptr<Material> material) : material(std::move(material)) {}

LeafIssuer::~LeafIssuer() = default;

std::shared_ptr<const LeafIssuer> LeafIssuer::load(const std::string& certPEM,
                                                   const std::string& keyPEM, LoadError* error) {
  // Every failure clears the libcrypto error queue, reports its reason when asked and returns a
  // null issuer; the partly filled Material is freed on return.
  auto fail = [error](LoadError why) {
    ERR_clear_error();
    if (error != nullptr) {
      *error = why;
    }
    return std::shared_ptr<const LeafIssuer>();
  };
  auto material = std::make_unique<Material>();
  OwnedBio certBio = memoryBio(certPEM);
  material->caCert.reset(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!material->caCert) {
    return fail(LoadError::kBadCertificate);
  }
  OwnedBio keyBio = memoryBio(keyPEM);
  // An empty passphrase: an encrypted key is refused rather than prompted for.
  material->caKey.reset(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, const_cast<char*>("")));
  if (!material->caKey) {
    return fail(LoadError::kBadKey);
  }
  // Checked in order, so only the first problem is reported: a readable key from another pair
  // gives kKeyMismatch whatever the certificate says.
  if (X509_check_private_key(material->caCert.get(), material->caKey.get()) != 1) {
    return fail(LoadError::kKeyMismatch);
  }
  // X509_check_ca returns 0 for a certificate that may not sign, such as one with basicConstraints
  // CA:FALSE.
  if (X509_check_ca(material->caCert.get()) < 1) {
    return fail(LoadError::kNotACA);
  }
  return std::shared_ptr<const LeafIssuer>(new LeafIssuer(std::move(material)));
}

const char* LeafIssuer::describe(LoadError error) {
  switch (error) {
    case LoadError::kBadCertificate:
      return "the CA certificate cannot be read";
    case LoadError::kBadKey:
      return "the CA private key cannot be read";
    case LoadError::kKeyMismatch:
      return "the CA private key does not belong to the CA certificate";
    case LoadError::kNotACA:
      return "the CA certificate may not sign certificates";
  }
  return "the CA cannot be used";
}

std::optional<CertificateAndKey> LeafIssuer::issue(const std::string& host) const {
  std::optional<CertificateAndKey> issued = tryIssue(host);
  if (!issued) {
    ERR_clear_error();  // leave nothing behind for this thread's next TLS call
  }
  return issued;
}

void LeafIssuer::warmUp() const {
  if (std::optional<CertificateAndKey> leaf = issue("warm-up.invalid")) {
    OwnedBio certIn(BIO_new_mem_buf(leaf->cert.data(), static_cast<int>(leaf->cert.size())));
    OwnedBio keyIn(BIO_new_mem_buf(leaf->key.data(), static_cast<int>(leaf->key.size())));
    if (certIn && keyIn) {
      // Both parsed objects are freed at the end of this block; only the first-use setup of the
      // decoders remains.
      OwnedX509 cert(PEM_read_bio_X509(certIn.get(), nullptr, nullptr, nullptr));
      OwnedKey key(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr));
    }
  }
  ERR_clear_error();
}

std::optional<CertificateAndKey> LeafIssuer::tryIssue(const std::string& host) const {
  OwnedKey key(EVP_EC_gen("P-256"));
  OwnedX509 cert(X509_new());
  if (!key || !cert) {
    return std::nullopt;
  }
  X509* leaf = cert.get();
  X509* ca = material->caCert.get();
  X509_NAME* subject = X509_get_subject_name(leaf);
  // The chain stops at the first failing step, and cert and key are freed by their owners.
  // notBefore is set to now and notAfter to now plus kValidityDays.
  if (X509_set_version(leaf, X509_VERSION_3) != 1 || !randomSerial(leaf) ||
      X509_gmtime_adj(X509_getm_notBefore(leaf), 0) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(leaf), kValidityDays, 0, nullptr) == nullptr ||
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(leaf, X509_get_subject_name(ca)) != 1 ||
      X509_set_pubkey(leaf, key.get()) != 1) {
    return std::nullopt;
  }

  X509V3_CTX context;
  // The context names the CA as issuer and the leaf as subject; it is used only after
  // X509_set_pubkey because subjectKeyIdentifier "hash" is computed from the leaf's public key,
  // while authorityKeyIdentifier "keyid,issuer" is taken from the CA.
  X509V3_set_ctx(&context, ca, leaf, nullptr, nullptr, 0);
  if (!addExtension(&context, leaf, NID_authority_key_identifier, "keyid,issuer") ||
      !addExtension(&context, leaf, NID_basic_constraints, "CA:FALSE") ||
      !addExtension(&context, leaf, NID_key_usage, "digitalSignature,keyEncipherment") ||
      !addExtension(&context, leaf, NID_ext_key_usage, "serverAuth") ||
      !addExtension(&context, leaf, NID_subject_alt_name, "DNS:" + host) ||
      !addExtension(&context, leaf, NID_subject_key_identifier, "hash")) {
    return std::nullopt;
  }
  // Signed only after every extension is in place, since the signature covers them; X509_sign
  // returns the signature length, so 0 or less means failure.
  if (X509_sign(leaf, material->caKey.get(), EVP_sha256()) <= 0) {
    return std::nullopt;
  }

  OwnedBio certOut(BIO_new(BIO_s_mem()));
  OwnedBio keyOut(BIO_new(BIO_s_mem()));
  if (!certOut || !keyOut || PEM_write_bio_X509(certOut.get(), leaf) != 1 ||
      PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    return std::nullopt;
  }
  return CertificateAndKey{bioText(certOut.get()), bioText(keyOut.get())};
}

}  // namespace kestrune
