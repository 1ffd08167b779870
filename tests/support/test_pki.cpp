/*
 * Builds X.509 test certificates in memory with OpenSSL and writes each one with its private key
 * as PEM files. TestPki::create() makes an authority first and then signs the leaf certificates
 * with it, passing every one through cachedKey(), makeCert() and writePair(). A TestPki keeps file
 * paths alone, so issue() and issueValid() load the authority back from disk and depend on
 * create() having run and on its files still being in place. The key cache and the slot counter
 * are shared by the whole process, each under its own mutex. A failed check throws
 * std::runtime_error, and files written before it stay behind.
 */
#include "test_pki.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "util/ossl.h"

namespace ivra::testing {
namespace {

using ossl::BioPtr;
using KeyPtr = ossl::PkeyPtr;
using CertPtr = ossl::X509Ptr;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(ossl::errorText("test pki: " + what));
}

// Fixed slots for the standard roles; issue() takes slots after these.
enum Slot { kCa, kServer, kClient, kOtherCa, kOtherServer, kWrongHost, kFirstIssued };

// Process-wide key cache: slot n always yields the same key within one process. Client keys
// are RSA as enrollment makes them; servers and authorities use P-256, which costs next to
// nothing to generate.
KeyPtr cachedKey(size_t slot, bool rsa) {
  static std::mutex mu;
  static std::map<std::pair<size_t, bool>, KeyPtr> keys;
  // The lock is held while a key is generated, so two threads asking for one slot cannot make two
  // different keys.
  std::lock_guard lock(mu);
  // operator[] leaves an empty entry for a new slot. If generation then throws, the entry stays
  // empty and the next call tries again.
  auto& k = keys[{slot, rsa}];
  if (!k) {
    k.reset(rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
    if (!k) fail("generate key");
  }
  // The cache and the returned pointer each own one reference. Without the extra one, the caller's
  // release would free the key still held in the map.
  EVP_PKEY_up_ref(k.get());
  return KeyPtr(k.get());
}

// Counts up from kFirstIssued (6) across all TestPki instances, so an issued certificate shares
// its key neither with a standard role nor with another issued one.
size_t nextIssuedSlot() {
  static std::mutex mu;
  static size_t next = kFirstIssued;
  std::lock_guard lock(mu);
  return next++;
}

// Two digits for each byte, high half first: the byte 0xa7 becomes "a7", and 6 bytes give 12
// digits.
std::string randomHex(int bytes) {
  std::vector<unsigned char> b(bytes);
  if (RAND_bytes(b.data(), bytes) != 1) fail("random bytes");
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

enum class Kind { kCa, kServer, kClient };

void addExt(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  ossl::Ptr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str()));
  if (!ext) fail("extension " + value);
  if (X509_add_ext(cert, ext.get(), -1) != 1) fail("add extension " + value);
}

std::string sanList(const std::vector<std::string>& sans) {
  std::string out;
  for (const auto& s : sans) {
    if (!out.empty()) out += ",";
    ossl::Ptr<ASN1_OCTET_STRING> ip(a2i_IPADDRESS(s.c_str()));
    out += (ip ? "IP:" : "DNS:") + s;
  }
  return out;
}

// issuer == nullptr makes a self-signed certificate.
CertPtr makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey, Kind kind,
                 const std::vector<std::string>& sans, long notBefore = -3600,
                 long notAfter = 30L * 24 * 3600) {
  CertPtr cert(X509_new());
  if (!cert) fail("X509_new");
  // The field counts from zero, so 2 means version 3, the version that may carry extensions.
  X509_set_version(cert.get(), 2);

  ossl::Ptr<BIGNUM> serial(BN_new());
  // At most 63 bits, so the serial fits in 8 bytes and stays positive.
  BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()));

  // Both offsets are seconds from now. The defaults run from an hour ago to 30 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfter);
  X509_set_pubkey(cert.get(), key);

  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Ivra Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // The name is copied, so a self-signed certificate must have its subject complete before this
  // call.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);

  X509V3_CTX ctx;
  // The context tells the key identifier extensions below which certificates to read. A
  // self-signed one is its own issuer.
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  switch (kind) {
    case Kind::kCa:
      addExt(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
      addExt(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
      break;
    case Kind::kServer:
      addExt(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
      addExt(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
      addExt(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
      break;
    case Kind::kClient:
      addExt(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
      addExt(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
      addExt(cert.get(), &ctx, NID_ext_key_usage, "clientAuth");
      break;
  }
  // "hash" is computed from the public key set above. This extension must come before the next
  // one: "keyid:always" copies the issuer's subject key identifier and fails without it, and for a
  // self-signed certificate the issuer is this same certificate.
  addExt(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  addExt(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  if (!sans.empty()) addExt(cert.get(), &ctx, NID_subject_alt_name, sanList(sans));

  // The signature covers all the fields and extensions, so signing comes last. Without an issuer
  // key the certificate signs itself.
  if (X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0) fail("sign " + cn);
  return cert;
}

std::string certPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(bio.get(), cert) != 1) fail("write certificate");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO, so they are copied out before it is freed on return.
  return std::string(data, n);
}

// Traditional form: PKCS #1 "RSA PRIVATE KEY" for RSA keys, as enrollment writes them;
// "EC PRIVATE KEY" for the others.
std::string keyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) !=
      1) {
    fail("write key");
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, n);
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  // Flushing here brings out write errors that the stream's buffer would otherwise hide until the
  // destructor, where they would go unnoticed.
  if (!f.flush()) throw std::runtime_error("test pki: cannot write " + path);
}

CertPtr readCert(const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) fail("open " + path);
  CertPtr c(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!c) fail("read certificate " + path);
  return c;
}

KeyPtr readKey(const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) fail("open " + path);
  KeyPtr k(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!k) fail("read key " + path);
  return k;
}

// An existing pair of the same name is overwritten, so a name such as "server" passed to issue()
// replaces the files create() made.
CertFiles writePair(const std::string& dir, const std::string& name, X509* cert, EVP_PKEY* key) {
  CertFiles f{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
  writeText(f.cert, certPem(cert));
  writeText(f.key, keyPem(key));
  return f;
}

const std::vector<std::string> kLocalSans = {"127.0.0.1", "localhost"};

}  // namespace

TestPki TestPki::create(const std::string& dir) {
  TestPki p;
  p.dir = dir;

  KeyPtr caKey = cachedKey(kCa, false);
  // The cached key gives the authorities of all instances in a process the same key and key
  // identifier. The 12 random digits in the name are what tells them apart.
  CertPtr ca =
      makeCert(caKey.get(), "Ivra Test CA " + randomHex(6), nullptr, nullptr, Kind::kCa, {});
  CertFiles f = writePair(dir, "ca", ca.get(), caKey.get());
  p.caCert = f.cert;
  p.caKey = f.key;

  KeyPtr serverKey = cachedKey(kServer, false);
  CertPtr server =
      makeCert(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(), Kind::kServer, kLocalSans);
  f = writePair(dir, "server", server.get(), serverKey.get());
  p.serverCert = f.cert;
  p.serverKey = f.key;

  KeyPtr clientKey = cachedKey(kClient, true);
  CertPtr client =
      makeCert(clientKey.get(), "test-client", ca.get(), caKey.get(), Kind::kClient, {});
  f = writePair(dir, "client", client.get(), clientKey.get());
  p.clientCert = f.cert;
  p.clientKey = f.key;
  p.clientPem = dir + "/client.pem";
  writeText(p.clientPem, certPem(client.get()) + keyPem(clientKey.get()));

  KeyPtr otherCaKey = cachedKey(kOtherCa, false);
  CertPtr otherCa =
      makeCert(otherCaKey.get(), "Other Test CA " + randomHex(6), nullptr, nullptr, Kind::kCa, {});
  f = writePair(dir, "other-ca", otherCa.get(), otherCaKey.get());
  p.otherCaCert = f.cert;
  p.otherCaKey = f.key;

  // Same address and names as the real server, so what sets this certificate apart for a client is
  // its issuer.
  KeyPtr otherServerKey = cachedKey(kOtherServer, false);
  CertPtr otherServer = makeCert(otherServerKey.get(), "127.0.0.1", otherCa.get(), otherCaKey.get(),
                                 Kind::kServer, kLocalSans);
  f = writePair(dir, "other-server", otherServer.get(), otherServerKey.get());
  p.otherServerCert = f.cert;
  p.otherServerKey = f.key;

  // The opposite case: the issuer is the real authority and only the host name differs.
  KeyPtr wrongKey = cachedKey(kWrongHost, false);
  CertPtr wrong = makeCert(wrongKey.get(), "wrong.example", ca.get(), caKey.get(), Kind::kServer,
                           {"wrong.example"});
  f = writePair(dir, "wrong-host", wrong.get(), wrongKey.get());
  p.wrongHostCert = f.cert;
  p.wrongHostKey = f.key;
  return p;
}

CertFiles TestPki::issue(const std::string& name, const std::string& commonName, bool server,
                         const std::vector<std::string>& sans) const {
  CertPtr ca = readCert(caCert);
  KeyPtr caPrivate = readKey(caKey);
  // Servers get a P-256 key and clients an RSA one, hence the negation.
  KeyPtr key = cachedKey(nextIssuedSlot(), !server);
  CertPtr cert = makeCert(key.get(), commonName, ca.get(), caPrivate.get(),
                          server ? Kind::kServer : Kind::kClient, sans);
  return writePair(dir, name, cert.get(), key.get());
}

// With notBefore -7200 and notAfter -3600, for example, the certificate ran out an hour ago.
CertFiles TestPki::issueValid(const std::string& name, const std::string& commonName, bool server,
                              long notBefore, long notAfter) const {
  CertPtr ca = readCert(caCert);
  KeyPtr caPrivate = readKey(caKey);
  KeyPtr key = cachedKey(nextIssuedSlot(), !server);
  CertPtr cert = makeCert(key.get(), commonName, ca.get(), caPrivate.get(),
                          server ? Kind::kServer : Kind::kClient, {}, notBefore, notAfter);
  return writePair(dir, name, cert.get(), key.get());
}

}  // namespace ivra::testing
