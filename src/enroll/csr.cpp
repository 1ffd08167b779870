#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "enroll/enroll.h"
#include "util/ossl.h"

namespace ivra::enroll {
namespace {

using ossl::BioPtr;
using KeyPtr = ossl::PkeyPtr;
using ossl::ReqPtr;

// "what: <OpenSSL's reason>", emptying OpenSSL's error queue for the next caller.
Error sslError(const std::string& what) { return Error(ossl::errorText(what)); }

Result<std::string> memText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  if (n < 0 || data == nullptr) return sslError("read PEM buffer");
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

Result<KeyAndRequest> GenerateCSR(const std::string& commonName) {
  // OpenSSL's default random generator draws its seed from the operating system.
  KeyPtr key(EVP_RSA_gen(2048));
  if (!key) return sslError("generate RSA key");

  ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1) {
    return sslError("create certificate request");
  }
  // An empty name leaves the subject empty rather than holding an empty common name, which
  // the name's own rules would reject.
  if (!commonName.empty()) {
    X509_NAME* name = X509_REQ_get_subject_name(req.get());
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.data()),
                                   static_cast<int>(commonName.size()), -1, 0) != 1) {
      return sslError("certificate request common name");
    }
  }
  if (X509_REQ_set_pubkey(req.get(), key.get()) != 1) return sslError("certificate request key");
  if (X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) {
    return sslError("sign certificate request");
  }

  KeyAndRequest out;
  BioPtr keyBio(BIO_new(BIO_s_mem()));
  // The traditional form of an RSA key is PKCS #1, "RSA PRIVATE KEY".
  if (!keyBio || PEM_write_bio_PrivateKey_traditional(keyBio.get(), key.get(), nullptr, nullptr, 0,
                                                      nullptr, nullptr) != 1) {
    return sslError("encode private key");
  }
  auto keyPem = memText(keyBio.get());
  if (!keyPem) return std::move(keyPem).error();
  out.KeyPem = std::move(*keyPem);

  BioPtr reqBio(BIO_new(BIO_s_mem()));
  if (!reqBio || PEM_write_bio_X509_REQ(reqBio.get(), req.get()) != 1) {
    return sslError("encode certificate request");
  }
  auto reqPem = memText(reqBio.get());
  if (!reqPem) return std::move(reqPem).error();
  out.CsrPem = std::move(*reqPem);
  return out;
}

}  // namespace ivra::enroll
