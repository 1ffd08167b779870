// The enrollment request carries the administrator's password, so it may only ever reach the
// server whose certificate the operator was shown.
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <thread>

#include "cert_helpers.h"
#include "enroll/enroll.h"
#include "fixture.h"
#include "support/raw_tls_server.h"

namespace ivra::testing {
namespace {

using enroll::Enroll;
using enroll::FetchIdentity;

constexpr const char* kMismatch = "server certificate fingerprint mismatch";
constexpr const char* kPassword = "Adm1n-S3cret-9f2e";
constexpr const char* kAccepted =
    R"({"ok":true,"clientId":"c-1","product":"ivra-kestle","version":"3.2.1"})";

Result<enroll::Bundle> enrollWith(const std::string& base, const std::string& fingerprint,
                                  const Timing& timing = Timing{},
                                  const Context& ctx = Context::background()) {
  return Enroll(base, fingerprint, "admin", kPassword, "WS01", "127.0.0.1", "CSR", {"/data"}, ctx,
                timing);
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

std::string withColons(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    if (i > 0) out += ':';
    out += s.substr(i, 2);
  }
  return out;
}

std::string httpReply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST_F(EnrollServerTest, PinnedRequestGoesThroughOnlyWithTheExactFingerprint) {
  std::string chain = writeChain(tmp.file("chain.pem"), pki.serverCert, pki.caCert);
  auto server = serve(chain, pki.serverKey);
  server->reply("POST", "/api/enroll", Reply::json(kAccepted));
  const std::string right = referenceFingerprint(pki.serverCert);

  struct Case {
    const char* name;
    std::string pin;
  } refused[] = {
      {"in capitals", upper(right)},
      {"with colons", withColons(right)},
      {"of another server", referenceFingerprint(pki.otherServerCert)},
      {"of the CA sent behind the server's certificate", referenceFingerprint(pki.caCert)},
      {"empty", ""},
      {"one digit short", right.substr(0, 63)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    int before = server->connections();
    auto b = enrollWith(server->baseURL(), c.pin);
    ASSERT_FALSE(b.ok());
    EXPECT_NE(b.error().message().find(kMismatch), std::string::npos) << b.error().message();
    EXPECT_EQ(b.error().message().find(kPassword), std::string::npos);
    EXPECT_GT(server->connections(), before) << "refused in the handshake, not before it";
    EXPECT_EQ(server->requestCount(), 0u);
  }

  // Only the first certificate counts: the chain behind it changes nothing.
  auto b = enrollWith(server->baseURL(), right);
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(b->ClientID, "c-1");
  EXPECT_EQ(server->requestCount(), 1u);
}

// Two servers: the identity came from one, the enrollment is sent to the other (a changed name
// resolution, or a machine in the middle with a certificate of its own).
TEST_F(EnrollServerTest, ServerWithAnotherCertificateNeverSeesTheEnrollment) {
  auto trusted = serve(pki.serverCert, pki.serverKey);
  trusted->reply("GET", "/api/identity",
                 Reply::json(R"({"product":"ivra-kestle","version":"3.2.1"})"));
  auto impostor = serve(pki.otherServerCert, pki.otherServerKey);
  impostor->reply("POST", "/api/enroll", Reply::json(kAccepted));

  auto id = FetchIdentity(trusted->baseURL());
  ASSERT_TRUE(id.ok()) << id.error().message();
  auto b = enrollWith(impostor->baseURL(), id->Fingerprint);

  ASSERT_FALSE(b.ok());
  EXPECT_NE(b.error().message().find(kMismatch), std::string::npos) << b.error().message();
  EXPECT_GE(impostor->connections(), 1);
  EXPECT_EQ(impostor->requestCount(), 0u);
}

// The same port, its certificate changed between the identity fetch and the enrollment, as
// after a restart. Watched from the server's own socket, in both protocol versions, whose
// handshakes order the client's messages differently.
class CertificateChangeTest : public EnrollServerTest, public ::testing::WithParamInterface<int> {};

TEST_P(CertificateChangeTest, NotOneByteOfTheRequestReachesTheServer) {
  RawTlsServer server(pki.serverCert, pki.serverKey, GetParam());
  server.setReply(httpReply(kAccepted));

  auto id = FetchIdentity(server.baseURL());
  ASSERT_TRUE(id.ok()) << id.error().message();

  server.setCertificate(pki.otherServerCert, pki.otherServerKey);
  auto refused = enrollWith(server.baseURL(), id->Fingerprint);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find(kMismatch), std::string::npos)
      << refused.error().message();

  // And back: the same request to the confirmed certificate does arrive, so the recorder sees
  // what a request leaves behind.
  server.setCertificate(pki.serverCert, pki.serverKey);
  auto accepted = enrollWith(server.baseURL(), id->Fingerprint);
  ASSERT_TRUE(accepted.ok()) << accepted.error().message();

  ASSERT_TRUE(server.waitForConnections(3, std::chrono::seconds(10)));
  auto conns = server.connections();
  ASSERT_EQ(conns.size(), 3u);
  EXPECT_TRUE(conns[0].handshakeOk);
  EXPECT_EQ(conns[0].applicationBytes.rfind("GET /api/identity ", 0), 0u);

  EXPECT_FALSE(conns[1].handshakeOk);
  EXPECT_EQ(conns[1].applicationBytes, "");
  EXPECT_EQ(conns[1].rawBytesAfterFailure, 0u);

  EXPECT_TRUE(conns[2].handshakeOk);
  EXPECT_EQ(conns[2].applicationBytes.rfind("POST /api/enroll ", 0), 0u);
  EXPECT_NE(conns[2].applicationBytes.find(kPassword), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(TlsVersions, CertificateChangeTest,
                         ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION), [](const auto& info) {
                           return info.param == TLS1_2_VERSION ? "Tls12" : "Tls13";
                         });

// Plain HTTP shows no certificate, so it can never match a pin; the password stays home.
TEST(PinnedPlainHttp, IsRefusedBeforeAnythingIsSent) {
  std::atomic<int> requests{0};
  PlainHttpServer plain;
  plain.svr.set_pre_routing_handler([&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content(kAccepted, "application/json");
    return httplib::Server::HandlerResponse::Handled;
  });
  plain.start();

  auto b = enrollWith(plain.baseURL(), std::string(64, 'a'));
  ASSERT_FALSE(b.ok());
  EXPECT_NE(b.error().message().find(kMismatch), std::string::npos) << b.error().message();
  EXPECT_EQ(requests.load(), 0);
}

}  // namespace
}  // namespace ivra::testing
