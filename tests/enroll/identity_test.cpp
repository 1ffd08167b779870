#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <future>
#include <thread>

#include "cert_helpers.h"
#include "enroll/enroll.h"
#include "enroll/https.h"
#include "fixture.h"
#include "util/ossl.h"

namespace ivra::testing {
namespace {

using enroll::certFingerprint;
using enroll::FetchIdentity;
using enroll::Identity;

// The nested "extra" member is one the tests never read back: a successful fetch with this body
// shows that unknown members do not break decoding.
const char* kIdentityBody = R"({"product":"ivra-kestle","version":"3.2.1","extra":{"x":[1]}})";

std::string derOfPemFile(const std::string& path) {
  ossl::Ptr<BIO> bio(BIO_new_file(path.c_str(), "r"));
  ossl::Ptr<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  // Must start as null: i2d_X509 then allocates the buffer and leaves the pointer at its start.
  // Given a non-null pointer it would write there and move the pointer past the data.
  unsigned char* buf = nullptr;
  int n = i2d_X509(cert.get(), &buf);
  // The length is passed because DER is binary and may hold NUL bytes. The copy has to be made
  // before the buffer is freed.
  std::string der(reinterpret_cast<char*>(buf), n);
  OPENSSL_free(buf);
  return der;
}

TEST(CertFingerprint, IsSha256AsLowerCaseHexWithoutSeparators) {
  EXPECT_EQ(certFingerprint(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(certFingerprint("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Without the explicit length 2, the string would be built only up to the leading NUL and come
  // out empty, so the case would test nothing new.
  EXPECT_EQ(certFingerprint(std::string("\0\xff", 2)),
            "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8")
      << "bytes, not text: a NUL must not end the input";
}

TEST_F(EnrollServerTest, FingerprintOfACertificateMatchesOpenSsl) {
  std::string fp = certFingerprint(derOfPemFile(pki.serverCert));
  EXPECT_EQ(fp, referenceFingerprint(pki.serverCert));
  // A SHA-256 digest has 32 bytes, at two hex digits each.
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// The whole point of the identity fetch is to see certificates nothing vouches for yet.
TEST_F(EnrollServerTest, IdentityComesWithTheFingerprintOfWhateverCertificateIsPresented) {
  CertFiles expired = makeExpiredSelfSigned(tmp.path(), "expired");
  struct Case {
    const char* name;
    std::string cert, key;
  } cases[] = {
      {"issued by the test CA", pki.serverCert, pki.serverKey},
      {"issued by an unrelated CA", pki.otherServerCert, pki.otherServerKey},
      {"issued for another host", pki.wrongHostCert, pki.wrongHostKey},
      {"self-signed and expired", expired.cert, expired.key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so the request count below starts at zero and covers this fetch
    // alone.
    auto server = serve(c.cert, c.key);
    server->reply("GET", "/api/identity", Reply::json(kIdentityBody));

    auto id = FetchIdentity(server->baseURL());
    ASSERT_TRUE(id.ok()) << id.error().message();
    EXPECT_EQ(id->Product, "ivra-kestle");
    EXPECT_EQ(id->Version, "3.2.1");
    EXPECT_EQ(id->Fingerprint, referenceFingerprint(c.cert));

    // Fatal on purpose, since request(0) below needs a recorded request.
    ASSERT_EQ(server->requestCount(), 1u);
    RecordedRequest req = server->request(0);
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/api/identity");
    EXPECT_EQ(req.body, "");
    EXPECT_FALSE(req.hasHeader("Content-Type"));
  }
}

TEST_F(EnrollServerTest, IdentityFingerprintIsOfTheServersOwnCertificateNotItsChain) {
  // The server's certificate goes first because TLS presents the server's own certificate ahead of
  // its issuers, and the key passed to serve belongs to that one.
  std::string chain = writeChain(tmp.file("chain.pem"), pki.serverCert, pki.caCert);
  auto server = serve(chain, pki.serverKey);
  server->reply("GET", "/api/identity", Reply::json(kIdentityBody));

  auto id = FetchIdentity(server->baseURL());
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(id->Fingerprint, referenceFingerprint(pki.serverCert));
  EXPECT_NE(id->Fingerprint, referenceFingerprint(pki.caCert));
}

TEST_F(EnrollServerTest, IdentityReplies) {
  struct Case {
    const char* name;
    Reply reply;
    const char* wantError;  // nullptr: success; "": some decoding error
    const char* wantProduct;
  } cases[] = {
      {"empty object", Reply::json("{}"), nullptr, ""},
      {"null", Reply::json("null"), nullptr, ""},
      {"only the first value counts", Reply::json(R"({"product":"p"} trailing)"), nullptr, "p"},
      {"members matched without regard to case", Reply::json(R"({"Product":"P"})"), nullptr, "P"},
      {"not found", Reply::json("no", 404), "identity: 404 Not Found", nullptr},
      {"server error with a good body", Reply::json(kIdentityBody, 503),
       "identity: 503 Service Unavailable", nullptr},
      {"not JSON", Reply::json("<html>"), "", nullptr},
      {"an array", Reply::json("[1,2]"), "", nullptr},
      {"a member of the wrong type", Reply::json(R"({"product":5})"), "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = serve(pki.serverCert, pki.serverKey);
    server->reply("GET", "/api/identity", c.reply);
    auto id = FetchIdentity(server->baseURL());
    // The null test has to come first, as the next branch dereferences wantError. wantProduct is
    // read only here, so the failing cases can leave it null.
    if (c.wantError == nullptr) {
      ASSERT_TRUE(id.ok()) << id.error().message();
      EXPECT_EQ(id->Product, c.wantProduct);
      EXPECT_EQ(id->Fingerprint, referenceFingerprint(pki.serverCert));
    } else if (*c.wantError != '\0') {
      ASSERT_FALSE(id.ok());
      EXPECT_EQ(id.error().message(), c.wantError);
    } else {
      ASSERT_FALSE(id.ok());
      // rfind with position 0 matches only at the very start, so this is a prefix check that
      // leaves the decoder's further wording open.
      EXPECT_EQ(id.error().message().rfind("json: ", 0), 0u) << id.error().message();
    }
  }
}

// Plain HTTP gets its status and body judged like any reply, and is then refused for having
// no certificate to show.
TEST(FetchIdentityPlainHttp, HasNoCertificateToShow) {
  PlainHttpServer plain;
  plain.svr.Get("/api/identity", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kIdentityBody, "application/json");
  });
  plain.start();

  auto id = FetchIdentity(plain.baseURL());
  // The path asked for becomes /nowhere/api/identity, which has no handler, so the server answers
  // 404.
  auto missing = FetchIdentity(plain.baseURL() + "/nowhere");

  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message(), "no TLS certificate presented");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "identity: 404 Not Found");
}

// An https:// address whose port answers plain HTTP (an administrator's typo of the port, or a
// proxy in front) says so, pinned or not, instead of the TLS layer's "wrong version number".
TEST(FetchIdentityPlainHttp, OnATlsAddressSaysThePortDoesNotSpeakTls) {
  PlainHttpServer plain;
  plain.svr.Get("/api/identity", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kIdentityBody, "application/json");
  });
  plain.start();
  std::string tlsURL = plain.baseURL();
  tlsURL.replace(0, 4, "https");
  const std::string want = "GET " + tlsURL +
                           "/api/identity: the server answered in plain HTTP: this port does not "
                           "speak TLS";

  auto id = FetchIdentity(tlsURL);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message(), want);
  // The pin's value plays no part in the result: the port answers in plain HTTP, so no certificate
  // arrives to be compared with it.
  auto pinned = enroll::pinnedClient(std::string(64, '0'), std::chrono::seconds(5))
                    .send(Context::background(), "GET", tlsURL + "/api/identity");
  ASSERT_FALSE(pinned.ok());
  EXPECT_EQ(pinned.error().message(), want);
}

TEST_F(EnrollServerTest, IdentityTransportFailuresPassUp) {
  auto id = FetchIdentity("https://127.0.0.1:" + std::to_string(closedPort()));
  ASSERT_FALSE(id.ok());
  EXPECT_NE(id.error().message().find("127.0.0.1"), std::string::npos) << id.error().message();

  id = FetchIdentity("ftp://127.0.0.1:21");
  ASSERT_FALSE(id.ok());
  EXPECT_NE(id.error().message().find("unsupported protocol scheme"), std::string::npos)
      << id.error().message();

  // A URL without a scheme is never guessed to be plain HTTP.
  id = FetchIdentity("127.0.0.1:" + std::to_string(closedPort()));
  // Only the failure is required here, not its wording.
  ASSERT_FALSE(id.ok());
}

}  // namespace
}  // namespace ivra::testing
