// The test support must be right before any test built on it can be trusted.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/fake_write_server.h"
#include "support/helpers.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace ivra::testing {
namespace {

using namespace std::chrono_literals;

X509* loadCert(const std::string& path) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return c;
}

// Verifies `leaf` against `ca` for the host, as a TLS client would.
int verify(const std::string& ca, const std::string& leaf, const std::string& host) {
  X509_STORE* store = X509_STORE_new();
  X509* caCert = loadCert(ca);
  X509_STORE_add_cert(store, caCert);
  X509* cert = loadCert(leaf);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert, nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
  if (ip != nullptr) {
    ASN1_OCTET_STRING_free(ip);
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  int rc = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  X509_free(cert);
  X509_free(caCert);
  X509_STORE_free(store);
  return rc;
}

TEST(TestPki, CertificatesChainAndNameTheRightHosts) {
  TempDir dir;
  TestPki pki = TestPki::create(dir.path());
  EXPECT_EQ(verify(pki.caCert, pki.serverCert, "127.0.0.1"), X509_V_OK);
  EXPECT_EQ(verify(pki.caCert, pki.serverCert, "localhost"), X509_V_OK);
  EXPECT_EQ(verify(pki.caCert, pki.wrongHostCert, "wrong.example"), X509_V_OK);
  EXPECT_EQ(verify(pki.caCert, pki.wrongHostCert, "127.0.0.1"), X509_V_ERR_IP_ADDRESS_MISMATCH);
  EXPECT_EQ(verify(pki.otherCaCert, pki.otherServerCert, "127.0.0.1"), X509_V_OK);
  EXPECT_NE(verify(pki.caCert, pki.otherServerCert, "127.0.0.1"), X509_V_OK);

  // A second PKI in the same process reuses keys but is a different authority.
  TempDir dir2;
  TestPki pki2 = TestPki::create(dir2.path());
  EXPECT_NE(verify(pki.caCert, pki2.serverCert, "127.0.0.1"), X509_V_OK);

  EXPECT_EQ(readText(pki.clientKey).rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(readText(pki.clientPem), readText(pki.clientCert) + readText(pki.clientKey));

  CertFiles extra = pki.issue("extra", "extra.test", true, {"extra.test", "10.1.2.3"});
  EXPECT_EQ(verify(pki.caCert, extra.cert, "extra.test"), X509_V_OK);
  EXPECT_EQ(verify(pki.caCert, extra.cert, "10.1.2.3"), X509_V_OK);
  EXPECT_NE(readText(extra.key), readText(pki.serverKey));
}

class FakeWriteServerTest : public ::testing::Test {
 protected:
  void SetUp() override { pki_ = TestPki::create(dir_.path()); }

  std::unique_ptr<httplib::SSLClient> client(bool withCert = true) {
    auto c = withCert ? std::make_unique<httplib::SSLClient>("127.0.0.1", server_->port(),
                                                             pki_.clientCert, pki_.clientKey)
                      : std::make_unique<httplib::SSLClient>("127.0.0.1", server_->port());
    c->set_ca_cert_path(pki_.caCert.c_str());
    c->enable_server_certificate_verification(true);
    c->set_keep_alive(true);
    return c;
  }

  TempDir dir_;
  TestPki pki_;
  std::unique_ptr<FakeWriteServer> server_;
};

TEST_F(FakeWriteServerTest, RecordsRequestsAndScriptsReplies) {
  server_ = std::make_unique<FakeWriteServer>(pki_);
  server_->reply("POST", "/_ivra/jobs", Reply::json(R"({"jobId":"j1"})"));
  server_->on("GET", "/_ivra/password", [](const RecordedRequest& req, Reply& out) {
    out = Reply::text(200, "for " + req.clientCN);
  });
  server_->enqueue(Reply::text(503, "first"));

  auto c = client();
  auto r1 = c->Post("/_ivra/jobs", R"({"kind":"day"})", "application/json");
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 503);  // the queue goes first
  auto r2 = c->Post("/_ivra/jobs", R"({"kind":"day"})", "application/json");
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, R"({"jobId":"j1"})");
  auto r3 = c->Get("/_ivra/password");
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->body, "for test-client");
  auto r4 = c->Get("/nowhere");
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->status, 404);

  ASSERT_EQ(server_->requestCount(), 4u);
  RecordedRequest req = server_->request(1);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/_ivra/jobs");
  EXPECT_EQ(req.body, R"({"kind":"day"})");
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_FALSE(req.hasHeader("REMOTE_ADDR"));
  EXPECT_EQ(req.clientCN, "test-client");
  EXPECT_EQ(server_->connections(), 1);
}

TEST_F(FakeWriteServerTest, RefusesClientsWithoutCertificate) {
  server_ = std::make_unique<FakeWriteServer>(pki_);
  auto c = client(false);
  EXPECT_FALSE(c->Get("/x"));
  EXPECT_EQ(server_->requestCount(), 0u);
}

TEST_F(FakeWriteServerTest, StopReleasesHungHandlers) {
  server_ = std::make_unique<FakeWriteServer>(pki_);
  Reply hang;
  hang.hang = true;
  server_->reply("GET", "/hang", hang);
  std::thread t([&] {
    auto c = client();
    c->set_read_timeout(60s);
    c->Get("/hang");
  });
  ASSERT_TRUE(server_->waitForRequests(1));
  server_->stop();  // would block for good if the handler were not let go
  t.join();
}

}  // namespace
}  // namespace ivra::testing
