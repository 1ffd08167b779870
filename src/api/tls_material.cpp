#include "api/tls_material.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "config/config.h"
#include "platform/fs.h"

namespace ivra::api::detail {
namespace {

using ossl::BioPtr;

BioPtr memBio(const std::string& data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// Never let OpenSSL ask for a pass phrase on the console: an encrypted key simply fails.
int noPassword(char*, int, int, void*) { return -1; }

// OpenSSL's reason for a failed PEM read says little beyond "not found", so the message names
// only what was missing and where.
Error pemError(const std::string& what, const std::string& path) {
  ERR_clear_error();
  return Error(what + " in " + path);
}

}  // namespace

Status loadKeyPair(const std::string& certPath, const std::string& keyPath, TlsMaterial& out) {
  Result<std::string> certPem = platform::readFile(certPath, config::kMaxFileBytes);
  if (!certPem) return certPem.error();
  Result<std::string> keyPem = platform::readFile(keyPath, config::kMaxFileBytes);
  if (!keyPem) return keyPem.error();
  return parseKeyPair(*certPem, certPath, *keyPem, keyPath, out);
}

Status parseKeyPair(const std::string& certPem, const std::string& certPath,
                    const std::string& keyPem, const std::string& keyPath, TlsMaterial& out) {
  BioPtr certBio = memBio(certPem);
  X509Ptr cert(PEM_read_bio_X509(certBio.get(), nullptr, noPassword, nullptr));
  if (!cert) return pemError("no certificate found", certPath);
  std::vector<X509Ptr> chain;
  while (X509* extra = PEM_read_bio_X509(certBio.get(), nullptr, noPassword, nullptr)) {
    chain.emplace_back(extra);
  }
  ERR_clear_error();  // the loop above ends on "no start line"

  BioPtr keyBio = memBio(keyPem);
  PkeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassword, nullptr));
  if (!key) return pemError("no private key found", keyPath);

  if (EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()) != 1) {
    ERR_clear_error();
    return Error("private key does not match public key");
  }
  out.cert = std::move(cert);
  out.chain = std::move(chain);
  out.key = std::move(key);
  return OkStatus();
}

Status parseRoots(const std::string& pem, TlsMaterial& out) {
  BioPtr bio = memBio(pem);
  std::vector<X509Ptr> roots;
  for (;;) {
    int before = static_cast<int>(BIO_pending(bio.get()));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
    if (ok == 1) {
      if (std::string(name) == "CERTIFICATE" && header[0] == '\0') {
        const unsigned char* p = data;
        X509Ptr cert(d2i_X509(nullptr, &p, len));
        // Bytes left over after the certificate make the block as unusable as a bad one.
        if (cert && p == data + len) roots.push_back(std::move(cert));
      }
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
      continue;
    }
    // No further block, or a damaged one: go on behind it as long as the reader advances.
    int reason = ERR_GET_REASON(ERR_peek_last_error());
    ERR_clear_error();
    if (reason == PEM_R_NO_START_LINE) break;
    if (static_cast<int>(BIO_pending(bio.get())) >= before) break;
  }
  ERR_clear_error();
  if (roots.empty()) return Error("invalid CA certificate");
  out.roots = std::move(roots);
  return OkStatus();
}

}  // namespace ivra::api::detail
