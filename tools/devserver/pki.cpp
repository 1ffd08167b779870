/*
 * Makes and keeps two certificate pairs in a folder, a self-signed CA and a server pair signed by
 * it, and signs client certificates from requests. loadOrCreate comes first: it reads the pairs
 * back or makes them through newKey, issue and savePair, and fills the Pki that the other methods
 * use. signClientCsr then signs with the CA key held in memory, while configureServer loads the
 * server pair from its files and takes the CA from memory.
 */
#include "pki.h"

#include <absl/strings/ascii.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>

#include "platform/fs.h"
#include "util/sha256.h"

namespace ivra::devserver {
namespace {

using ossl::BioPtr;
using ossl::bioText;
using ossl::ReqPtr;

std::string sslError(const std::string& what) { return ossl::errorText(what); }

std::string certPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return bioText(bio.get());
}

// No cipher is passed, so the key is written unencrypted; the file mode 0600 set in savePair is
// what keeps other users from reading it.
std::string keyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(bio.get());
}

X509Ptr parseCert(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

PkeyPtr parseKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// Builds one extension from its configuration text, such as "critical,CA:FALSE". The context
// carries issuer and subject because "hash" is computed from the subject's public key and "keyid"
// is copied from the issuer's key identifier.
bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so the extension is freed here whether or not adding it worked.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

enum class Use { kCa, kServer, kClient };

// Issues a certificate for `pub`. A null issuer makes it self-signed.
Result<X509Ptr> issue(const std::string& cn, EVP_PKEY* pub, X509* issuer, EVP_PKEY* issuerKey,
                      Use use, long days) {
  X509Ptr cert(X509_new());
  if (!cert) return Error(sslError("new certificate"));
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return Error(sslError("random serial"));
  // A first byte of 0x80 becomes 0x00 here and 0x01 in the next step. A leading zero byte would
  // drop out of the number and make serialHex shorter than 32 digits.
  serial[0] &= 0x7f;  // positive
  serial[0] |= 0x01;  // and of full length
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from five minutes ago, so a peer whose clock runs slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -300);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* iss = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));
  X509_set_pubkey(cert.get(), pub);
  // Needs the public key set above, since this identifier is a hash of it. On the CA it is also
  // the source of the authority identifier in the certificates signed later.
  bool ok = addExt(cert.get(), iss, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) ok = ok && addExt(cert.get(), iss, NID_authority_key_identifier, "keyid");
  switch (use) {
    case Use::kCa:
      // pathlen:0 lets this CA sign end certificates but no further CA below it.
      ok = ok && addExt(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
           addExt(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
      break;
    case Use::kServer:
      ok = ok && addExt(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE") &&
           addExt(cert.get(), iss, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
           addExt(cert.get(), iss, NID_ext_key_usage, "serverAuth") &&
           addExt(cert.get(), iss, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
      break;
    case Use::kClient:
      ok = ok && addExt(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE") &&
           addExt(cert.get(), iss, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
           addExt(cert.get(), iss, NID_ext_key_usage, "clientAuth");
      break;
  }
  if (!ok) return Error(sslError("certificate extensions"));
  // Signing comes last because the signature covers the fields and extensions set above. X509_sign
  // returns the signature's size, or 0 on failure.
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) return Error(sslError("sign"));
  return cert;
}

Result<PkeyPtr> newKey() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Error(sslError("generate key"));
  return key;
}

// Loads a certificate and key pair from files, or nothing when either is missing or broken.
std::pair<X509Ptr, PkeyPtr> loadPair(const std::string& certPath, const std::string& keyPath) {
  auto c = platform::readFile(certPath);
  auto k = platform::readFile(keyPath);
  if (!c.ok() || !k.ok()) return {};
  X509Ptr cert = parseCert(*c);
  PkeyPtr key = parseKey(*k);
  // A failure here leads to a new pair being made, so its errors are cleared from OpenSSL's queue,
  // where a later message could pick them up.
  if (!cert || !key || X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return {};
  }
  return {std::move(cert), std::move(key)};
}

// The key goes first. If writing the certificate then fails, a new key lies beside the old
// certificate, and loadPair rejects that mismatch at the next start.
Status savePair(X509* cert, EVP_PKEY* key, const std::string& certPath,
                const std::string& keyPath) {
  if (auto s = platform::replaceFile(keyPath, keyPem(key), 0600); !s.ok()) return s;
  return platform::replaceFile(certPath, certPem(cert), 0644);
}

// With days = 30, a certificate that ends in 29 days gives true and one that ends in 31 gives
// false. One that has already expired gives true as well.
bool expiresWithin(X509* cert, long days) {
  time_t limit = std::time(nullptr) + days * 24 * 3600;
  return X509_cmp_time(X509_get0_notAfter(cert), &limit) < 0;
}

// Checks the signature alone, not dates or names. A renewed CA has the same subject name as the
// old one, so comparing names would not tell them apart.
bool signedBy(X509* cert, X509* ca) {
  EVP_PKEY* caPub = X509_get0_pubkey(ca);
  bool ok = caPub != nullptr && X509_verify(cert, caPub) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace

// State::clientBySerial compares text exactly, so serials to be matched need this one form. The 16
// bytes from issue give 32 digits.
std::string serialHex(const X509* cert) {
  const ASN1_INTEGER* s = X509_get0_serialNumber(cert);
  BIGNUM* bn = ASN1_INTEGER_to_BN(s, nullptr);
  char* hex = BN_bn2hex(bn);
  std::string out = hex != nullptr ? hex : "";
  OPENSSL_free(hex);
  BN_free(bn);
  absl::AsciiStrToLower(&out);
  return out;
}

std::string certFingerprint(X509* cert) {
  unsigned char* der = nullptr;
  // With a null output pointer i2d_X509 allocates the buffer itself, hence the OPENSSL_free below.
  int n = i2d_X509(cert, &der);
  if (n <= 0) return {};
  std::string digest = sha256Hex({reinterpret_cast<const char*>(der), static_cast<size_t>(n)});
  OPENSSL_free(der);
  return digest;
}

Result<Pki> Pki::loadOrCreate(const std::string& dir) {
  Pki p;
  p.caCertPath_ = dir + "/ca.crt";
  std::string caKeyPath = dir + "/ca.key";
  p.serverCertPath_ = dir + "/server.crt";
  p.serverKeyPath_ = dir + "/server.key";

  auto [ca, caKey] = loadPair(p.caCertPath_, caKeyPath);
  // Renewal starts 30 days ahead and replaces the key too, so client certificates signed by the
  // old CA no longer verify and have to be issued again.
  if (!ca || expiresWithin(ca.get(), 30)) {
    auto key = newKey();
    if (!key.ok()) return std::move(key).error();
    auto cert = issue("ivra-devserver CA", key->get(), nullptr, key->get(), Use::kCa, 3650);
    if (!cert.ok()) return std::move(cert).error();
    if (auto s = savePair(cert->get(), key->get(), p.caCertPath_, caKeyPath); !s.ok()) {
      return s.error();
    }
    ca = std::move(*cert);
    caKey = std::move(*key);
  }

  auto [server, serverKey] = loadPair(p.serverCertPath_, p.serverKeyPath_);
  // A CA made just above has a new key, so the old server certificate fails signedBy and is
  // replaced in the same run.
  if (!server || !signedBy(server.get(), ca.get()) || expiresWithin(server.get(), 7)) {
    auto key = newKey();
    if (!key.ok()) return std::move(key).error();
    auto cert = issue("127.0.0.1", key->get(), ca.get(), caKey.get(), Use::kServer, 825);
    if (!cert.ok()) return std::move(cert).error();
    if (auto s = savePair(cert->get(), key->get(), p.serverCertPath_, p.serverKeyPath_); !s.ok()) {
      return s.error();
    }
    server = std::move(*cert);
  }
  p.fingerprint_ = certFingerprint(server.get());
  p.caPem_ = certPem(ca.get());
  p.ca_ = std::move(ca);
  p.caKey_ = std::move(caKey);
  return p;
}

Result<IssuedCert> Pki::signClientCsr(const std::string& csrPem,
                                      const std::string& commonName) const {
  BioPtr bio(BIO_new_mem_buf(csrPem.data(), static_cast<int>(csrPem.size())));
  ReqPtr req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  if (!req) return Error(sslError("certificate request is not a PEM CERTIFICATE REQUEST"));
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
  if (pub == nullptr) return Error(sslError("certificate request has no public key"));
  // The request is signed with its own private key, which proves that the sender holds the key
  // about to be certified.
  if (X509_REQ_verify(req.get(), pub) != 1) {
    return Error(sslError("certificate request signature does not verify"));
  }
  // The bound is meant for RSA: a P-256 key reports 256 bits and would be turned away by it.
  if (EVP_PKEY_is_a(pub, "RSA") && EVP_PKEY_get_bits(pub) < 2048) {
    return Error("certificate request key is shorter than 2048 bits");
  }
  // Of the request just the public key is used. Its subject and any extensions it asks for are
  // ignored in favour of commonName and the client set in issue.
  auto cert = issue(commonName, pub, ca_.get(), caKey_.get(), Use::kClient, 825);
  if (!cert.ok()) return std::move(cert).error();
  return IssuedCert{certPem(cert->get()), serialHex(cert->get())};
}

bool Pki::configureServer(SSL_CTX& ctx) const {
  SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION);
  if (SSL_CTX_use_certificate_chain_file(&ctx, serverCertPath_.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(&ctx, serverKeyPath_.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(&ctx) != 1) {
    std::fprintf(stderr, "%s\n", sslError("server certificate").c_str());
    return false;
  }
  // Asked for but optional: enrollment comes before the machine has a certificate. A presented
  // certificate that does not chain to the CA fails the handshake.
  X509_STORE* store = SSL_CTX_get_cert_store(&ctx);
  // The store takes its own reference, so ca_ still belongs to this object. This entry is for
  // verifying; the next call sends the CA's name to clients so they can choose a matching
  // certificate.
  X509_STORE_add_cert(store, ca_.get());
  SSL_CTX_add_client_CA(&ctx, ca_.get());
  SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, nullptr);
  // Resumed sessions keep the client's certificate; OpenSSL refuses resumption with client
  // verification unless the context has an id.
  static const unsigned char kSessionId[] = "ivra-devserver";
  // The id is the 14 characters without the closing null, within OpenSSL's limit of 32 bytes.
  SSL_CTX_set_session_id_context(&ctx, kSessionId, sizeof kSessionId - 1);
  return true;
}

}  // namespace ivra::devserver
