/*
 * Computes certificate fingerprints, generates an expired self-signed certificate with its key,
 * and joins PEM files for the enrollment tests. Failures to open, parse or write surface as
 * exceptions, so a broken setup stops a test early. OpenSSL objects sit in owning pointers and are
 * released on those paths too.
 */
#include "cert_helpers.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "util/ossl.h"

namespace ivra::testing {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  if (!f) throw std::runtime_error("cannot read " + path);
  return s.str();
}

// The explicit flush brings a write error out here; the destructor would swallow it.
void spill(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f.flush()) throw std::runtime_error("cannot write " + path);
}

}  // namespace

std::string referenceFingerprint(const std::string& certPath) {
  ossl::Ptr<BIO> bio(BIO_new_file(certPath.c_str(), "r"));
  // Reading stops after the first certificate, so a chain file yields the fingerprint of its
  // leading one.
  ossl::Ptr<X509> cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) throw std::runtime_error("cannot read certificate " + certPath);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(cert.get(), EVP_sha256(), md, &n);
  char hex[3];
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // Two digits per byte keep leading zeros: 0x0a gives "0a", and 32 digest bytes give 64
    // characters.
    snprintf(hex, sizeof hex, "%02x", md[i]);
    out += hex;
  }
  return out;
}

CertFiles makeExpiredSelfSigned(const std::string& dir, const std::string& name) {
  ossl::Ptr<EVP_PKEY> key(EVP_RSA_gen(2048));
  ossl::Ptr<X509> cert(X509_new());
  if (!key || !cert) throw std::runtime_error("openssl");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -10L * 24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), -24L * 3600);
  X509_NAME* n = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equals subject, which makes it self-signed. Signing comes last because the signature
  // covers the fields set above.
  X509_set_issuer_name(cert.get(), n);
  X509_set_pubkey(cert.get(), key.get());
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("sign");

  CertFiles f{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
  ossl::Ptr<BIO> c(BIO_new_file(f.cert.c_str(), "w"));
  ossl::Ptr<BIO> k(BIO_new_file(f.key.c_str(), "w"));
  if (!c || !k || PEM_write_bio_X509(c.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(k.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw std::runtime_error("cannot write " + f.cert);
  }
  return f;
}

std::string writeChain(const std::string& path, const std::string& first,
                       const std::string& second) {
  // Nothing is put between the two texts, so the first file must end with a newline.
  spill(path, slurp(first) + slurp(second));
  return path;
}

}  // namespace ivra::testing
