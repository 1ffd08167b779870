/*
 * Checks the key and certificate request made by GenerateCSR, first as PEM text and then as
 * decoded structures. The helpers check line layout and unpack a block to DER, which OpenSSL
 * parses independently of the code under test. The tests then compare the two results with each
 * other, since a request is only useful with the private key that signed it.
 */
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <sstream>

#include "enroll/enroll.h"

namespace {

using ivra::enroll::GenerateCSR;

// One decoded PEM block; all three strings stay empty when nothing could be read.
struct PemBlock {
  std::string type;
  std::string headers;
  std::string der;
};

// Exactly one PEM block and nothing around it.
PemBlock onlyBlock(const std::string& pem) {
  // The BIO reads straight from the string's memory without copying, so pem must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  PemBlock b;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) {
    // The length is passed explicitly because DER may contain zero bytes.
    b = {name, header, std::string(reinterpret_cast<char*>(data), len)};
  }
  // These buffers were allocated by OpenSSL and are still null after a failed read, which
  // OPENSSL_free accepts.
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  char rest;
  // A read-only memory BIO returns 0 at its end, so a single leftover byte, even a newline, fails
  // here.
  EXPECT_EQ(BIO_read(bio.get(), &rest, 1), 0) << "something follows the block";
  return b;
}

// Standard PEM lines: 64 base64 characters each but the last, every line ended by "\n".
void expectStandardLines(const std::string& pem, const std::string& type) {
  EXPECT_EQ(pem.rfind("-----BEGIN " + type + "-----\n", 0), 0u);
  // Calling back() on an empty string is undefined, hence the assertion first.
  ASSERT_FALSE(pem.empty());
  EXPECT_EQ(pem.back(), '\n');
  std::istringstream in(pem);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.back(), "-----END " + type + "-----");
  for (size_t i = 1; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 64u) << i;
  EXPECT_LE(lines[lines.size() - 2].size(), 64u);
  EXPECT_EQ(pem.find('\r'), std::string::npos);
}

TEST(GenerateCSR, KeyAndRequestAreWhatTheServerExpects) {
  auto out = GenerateCSR("WS01");
  ASSERT_TRUE(out.ok()) << out.error().message();

  // The key: one PKCS #1 block, 2048-bit RSA.
  expectStandardLines(out->KeyPem, "RSA PRIVATE KEY");
  PemBlock keyBlock = onlyBlock(out->KeyPem);
  EXPECT_EQ(keyBlock.type, "RSA PRIVATE KEY");
  EXPECT_EQ(keyBlock.headers, "");
  // d2i functions advance the pointer they are given, so a separate one is passed and the block's
  // string stays untouched.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(keyBlock.der.data());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, long(keyBlock.der.size())), EVP_PKEY_free);
  ASSERT_TRUE(key) << "not a PKCS #1 RSA key";
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);

  // The request: subject CN=WS01 alone, nothing else asked for, signed with SHA-256 and RSA by
  // the key above.
  expectStandardLines(out->CsrPem, "CERTIFICATE REQUEST");
  PemBlock reqBlock = onlyBlock(out->CsrPem);
  EXPECT_EQ(reqBlock.type, "CERTIFICATE REQUEST");
  EXPECT_EQ(reqBlock.headers, "");
  const unsigned char* q = reinterpret_cast<const unsigned char*>(reqBlock.der.data());
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(
      d2i_X509_REQ(nullptr, &q, long(reqBlock.der.size())), X509_REQ_free);
  ASSERT_TRUE(req);
  // The encoded value 0 means version 1 of the request format.
  EXPECT_EQ(X509_REQ_get_version(req.get()), 0);

  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  X509_NAME_ENTRY* cn = X509_NAME_get_entry(subject, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(cn)), NID_commonName);
  const ASN1_STRING* cnText = X509_NAME_ENTRY_get_data(cn);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cnText)),
                        ASN1_STRING_length(cnText)),
            "WS01");
  EXPECT_EQ(X509_REQ_get_attr_count(req.get()), 0) << "no attributes, so no extensions";
  EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_sha256WithRSAEncryption);

  // This key is borrowed from req and must not be freed here.
  EVP_PKEY* reqKey = X509_REQ_get0_pubkey(req.get());
  ASSERT_NE(reqKey, nullptr);
  // Compared with 1 because EVP_PKEY_eq reports some mismatches as negative values.
  EXPECT_EQ(EVP_PKEY_eq(reqKey, key.get()), 1) << "the request names another key";
  EXPECT_EQ(X509_REQ_verify(req.get(), reqKey), 1);
}

TEST(GenerateCSR, EveryCallMakesANewKey) {
  auto a = GenerateCSR("WS01");
  auto b = GenerateCSR("WS01");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->KeyPem, b->KeyPem);
  // RSA signing with PKCS #1 v1.5 padding is deterministic, so the same key and name would give an
  // identical request.
  EXPECT_NE(a->CsrPem, b->CsrPem);
}

// A machine whose name could not be read still gets a valid request, with an empty subject.
TEST(GenerateCSR, EmptyNameGivesAnEmptySubject) {
  auto out = GenerateCSR("");
  ASSERT_TRUE(out.ok()) << out.error().message();
  PemBlock block = onlyBlock(out->CsrPem);
  const unsigned char* q = reinterpret_cast<const unsigned char*>(block.der.data());
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(
      d2i_X509_REQ(nullptr, &q, long(block.der.size())), X509_REQ_free);
  ASSERT_TRUE(req);
  // A CN entry holding an empty string would count as 1; the subject must have no entries at all.
  EXPECT_EQ(X509_NAME_entry_count(X509_REQ_get_subject_name(req.get())), 0);
  EXPECT_EQ(X509_REQ_verify(req.get(), X509_REQ_get0_pubkey(req.get())), 1);
}

}  // namespace
