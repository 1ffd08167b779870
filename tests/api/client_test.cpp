// The client's transport: loading its TLS material, what goes on the wire, TLS verification,
// time limits, cancellation and connection reuse, all against a real TLS server on 127.0.0.1.
#include <fmt/format.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "api_fixture.h"
#include "support/helpers.h"

namespace ivra::api {
namespace {

using testing::readText;

using namespace std::chrono_literals;
using testing::FakeWriteServer;
using testing::RecordedRequest;
using testing::Reply;

// Replaces the whole content of an existing file, which lets the tests reuse one path for several
// variants and overwrite the PKI's own files.
void spill(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not matched again. The PEM header case below depends on this, as its replacement begins with the
// very line it replaces. The searched text must not be empty, because an empty string is found at
// every position and the loop would not end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size())) {
    s.replace(i, from.size(), to);
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// New

TEST_F(ApiTest, NewRejectsUnusableCredentials) {
  // Each case starts from a working configuration and spoils one path in it, so the message can be
  // traced to that one change.
  const std::string cert = readText(pki_.clientCert);
  const std::string caPem = readText(pki_.caCert);
  const std::string damaged =
      "-----BEGIN CERTIFICATE-----\n!!not base64!!\n-----END CERTIFICATE-----\n";
  // "AAAA" is proper base64 and decodes to three zero bytes, so this block gets past the base64
  // step and fails as a certificate. The damaged block above fails one step earlier.
  const std::string notDer = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  // The base64 body stays that of the good CA. Only the headers put in front of it can cause the
  // refusal.
  const std::string withHeaders =
      replaceAll(caPem, "-----BEGIN CERTIFICATE-----\n",
                 "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,"
                 "00112233445566778899AABBCCDDEEFF\n\n");
  // The pattern occurs in the BEGIN line and in the END line, so both labels change together and
  // the block stays well formed. Its content is still the certificate; the label alone makes it a
  // request.
  const std::string request = replaceAll(caPem, "CERTIFICATE-----", "CERTIFICATE REQUEST-----");

  struct Case {
    const char* name;
    std::function<void(config::Config&)> edit;
    std::string wantPrefix;  // the message starts with it
    bool exact = false;      // the message is exactly it
  };
  // Writes the text into the test's temporary folder and hands back the path, so a case can create
  // its file within the edit.
  auto file = [&](const std::string& name, const std::string& text) {
    std::string p = dir_.file(name);
    spill(p, text);
    return p;
  };
  // Two families of messages are expected. Trouble with the client pair or with reading the CA
  // file gives a fixed prefix followed by the reason, while a CA file that can be read but yields
  // no certificate gives one fixed sentence. The key of another certificate is a sound key by
  // itself; it fails only when compared with the client certificate.
  const std::vector<Case> cases = {
      {"cert missing", [&](config::Config& c) { c.CertPath = dir_.file("nope.crt"); },
       "load client cert/key: "},
      {"key missing", [&](config::Config& c) { c.KeyPath = dir_.file("nope.key"); },
       "load client cert/key: "},
      {"cert not PEM", [&](config::Config& c) { c.CertPath = file("junk.crt", "hello\n"); },
       "load client cert/key: "},
      {"key not PEM", [&](config::Config& c) { c.KeyPath = file("junk.key", "hello\n"); },
       "load client cert/key: "},
      {"key of another certificate", [&](config::Config& c) { c.KeyPath = pki_.serverKey; },
       "load client cert/key: private key does not match public key", true},
      {"CA missing", [&](config::Config& c) { c.CAPath = dir_.file("nope-ca.crt"); }, "read CA: "},
      {"CA holds only a key", [&](config::Config& c) { c.CAPath = pki_.caKey; },
       "invalid CA certificate", true},
      {"CA holds only a request", [&](config::Config& c) { c.CAPath = file("req.pem", request); },
       "invalid CA certificate", true},
      {"CA without PEM", [&](config::Config& c) { c.CAPath = file("text.pem", "just text\n"); },
       "invalid CA certificate", true},
      {"CA empty", [&](config::Config& c) { c.CAPath = file("empty.pem", ""); },
       "invalid CA certificate", true},
      {"CA damaged", [&](config::Config& c) { c.CAPath = file("bad.pem", damaged + notDer); },
       "invalid CA certificate", true},
      {"CA block with PEM headers",
       [&](config::Config& c) { c.CAPath = file("hdr.pem", withHeaders); },
       "invalid CA certificate", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    config::Config cfg = configFor("https://127.0.0.1:1");
    tc.edit(cfg);
    auto c = Client::New(cfg);
    ASSERT_FALSE(c);
    if (tc.exact) {
      EXPECT_EQ(c.error().message(), tc.wantPrefix);
    } else {
      EXPECT_EQ(c.error().message().rfind(tc.wantPrefix, 0), 0u) << c.error().message();
      // A bare prefix would tell the user nothing, so some reason has to follow it.
      EXPECT_GT(c.error().message().size(), tc.wantPrefix.size());
      EXPECT_NE(c.error().cause(), nullptr);  // the underlying error stays reachable
    }
  }
  // A missing file is told apart from other failures through the cause.
  config::Config cfg = configFor("");
  cfg.CAPath = dir_.file("nope-ca.crt");
  EXPECT_TRUE(Client::New(cfg).error().is(ErrorKind::kNotFound));
}

// The good block comes first, last, after a private key, and after both a foreign CA and a damaged
// block. New succeeding would not prove that the right certificate was loaded, since the foreign
// CA alone is enough for that; the request over TLS does.
TEST_F(ApiTest, NewSkipsBadCaBlocksAroundAGoodOne) {
  const std::string caPem = readText(pki_.caCert);
  const std::string damaged =
      "-----BEGIN CERTIFICATE-----\n!!not base64!!\n-----END CERTIFICATE-----\n";
  const std::string key = readText(pki_.caKey);
  for (const std::string& text : {caPem + damaged, damaged + caPem, key + caPem,
                                  readText(pki_.otherCaCert) + damaged + caPem}) {
    startServer();  // a fresh server per variant keeps the connection counts apart
    config::Config cfg = configFor(server_->baseURL());
    cfg.CAPath = dir_.file("mixed-ca.pem");
    spill(cfg.CAPath, text);
    auto c = Client::New(cfg);
    ASSERT_TRUE(c) << c.error().message();
    server_->reply("GET", "/ok", Reply::text(200, "fine"));
    auto r = (*c)->doRequest(Context::background(), "GET", "/ok");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "fine");
  }
}

// The files are spoiled after the client exists but before its first request, so the handshake has
// to work from what New kept in memory. The folder belongs to this one test, so no other test sees
// the damage.
TEST_F(ApiTest, NewReadsFilesOnlyOnce) {
  startServer();
  server_->reply("GET", "/ok", Reply::text(200, "fine"));
  // Later changes to the files do not reach an existing client.
  spill(pki_.caCert, "gone\n");
  spill(pki_.clientKey, "gone\n");
  auto r = client_->doRequest(Context::background(), "GET", "/ok");
  ASSERT_TRUE(r) << r.error().message();
  // The name the server saw proves that the client certificate was presented, for which the
  // private key is needed as well.
  EXPECT_EQ(server_->request(0).clientCN, "test-client");
}

// The message quotes the URL as it was given, even when it is empty. A host and port without a
// scheme are refused too and are not completed to https.
TEST_F(ApiTest, NewRefusesAWriteServerThatIsNotHttps) {
  for (const char* base : {"", "http://127.0.0.1:9", "ftp://127.0.0.1", "127.0.0.1:443"}) {
    auto c = Client::New(configFor(base));
    ASSERT_FALSE(c) << base;
    EXPECT_EQ(c.error().message(), std::string("write-server URL \"") + base + "\" is not https");
  }
  // The scheme is compared without regard to case. The client built here also shows that New makes
  // no connection, as no server was started for it.
  auto upper = Client::New(configFor("HTTPS://127.0.0.1:9"));
  ASSERT_TRUE(upper) << upper.error().message();
  // The space makes the method invalid. The error names the method and not a failed connection, so
  // the check comes before the client tries to reach the server.
  auto bad = (*upper)->doRequest(Context::background(), "BAD METHOD", "/x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid method \"BAD METHOD\"");
}

// ---------------------------------------------------------------------------------------------
// What goes on the wire

TEST_F(ApiTest, SendsExactBytesAndOnlyItsOwnContentType) {
  startServer();
  auto ctx = Context::background();

  ASSERT_TRUE(client_->doRequest(ctx, "GET", "/_ivra/schedule"));
  // The members are added as z, then a, and are expected on the wire as a, then z. The string
  // holds the three characters that the encoder writes as escapes.
  json::Sorted body = json::Sorted::object();
  body["z"] = "a<b>&c";
  body["a"] = 1;
  ASSERT_TRUE(client_->doRequest(ctx, "POST", "/_ivra/jobs", body));
  // The path is appended as it is: no escaping, no clean-up of "//" or "..".
  ASSERT_TRUE(client_->doRequest(ctx, "GET", "//_ivra/a/../b%2F?q=1"));

  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/_ivra/schedule");
  EXPECT_FALSE(reqs[0].hasHeader("Content-Type"));
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[0].clientCN, "test-client");

  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body, R"({"a":1,"z":"a\u003cb\u003e\u0026c"})");
  EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].header("Content-Length"), std::to_string(reqs[1].body.size()));
  // With an Expect header the client could hold the body back until the server tells it to go on.
  EXPECT_FALSE(reqs[1].hasHeader("Expect"));
  EXPECT_FALSE(reqs[1].hasHeader("Cookie"));

  EXPECT_EQ(reqs[2].target, "//_ivra/a/../b%2F?q=1");
}

// doRequest fails when no reply arrives; a 500 or 503 is still a value, and judging it is left to
// the operations built on top. The status field joins the code and the reason phrase, and an empty
// body stays empty.
TEST_F(ApiTest, AnyStatusIsAReplyWithItsStatusLine) {
  startServer();
  server_->reply("GET", "/boom", Reply::text(500, "broken <html>"));
  server_->reply("POST", "/busy", Reply::text(503, ""));
  auto r = client_->doRequest(Context::background(), "GET", "/boom");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->statusCode, 500);
  EXPECT_EQ(r->status, "500 Internal Server Error");
  EXPECT_EQ(r->body, "broken <html>");
  auto b = client_->doRequest(Context::background(), "POST", "/busy", json::Sorted::object());
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->status, "503 Service Unavailable");
  EXPECT_EQ(b->body, "");
}

TEST_F(ApiTest, FollowsRedirectsOnlyOverTls) {
  startServer();
  // A 307 obliges the client to repeat the same method and body at the new place. The handler for
  // "/new" is registered for POST alone, and the second recorded request must carry the JSON
  // again.
  server_->on("POST", "/old", [](const RecordedRequest&, Reply& out) {
    out = Reply::text(307);
    out.headers = {{"Location", "/new"}};
  });
  server_->reply("POST", "/new", Reply::text(200, "moved"));
  server_->on("GET", "/loop", [](const RecordedRequest&, Reply& out) {
    out = Reply::text(302);
    out.headers = {{"Location", "/loop"}};
  });
  // The target is the same host and port but with plain http, so only the change of scheme can
  // stop the client from following it.
  server_->on("GET", "/plain", [this](const RecordedRequest&, Reply& out) {
    out = Reply::text(302);
    out.headers = {{"Location", "http://127.0.0.1:" + std::to_string(server_->port()) + "/x"}};
  });

  auto ctx = Context::background();
  auto r = client_->doRequest(ctx, "POST", "/old", json::Sorted{{"k", "v"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "moved");
  EXPECT_EQ(r->status, "200 OK");
  ASSERT_EQ(server_->requestCount(), 2u);
  EXPECT_EQ(server_->request(1).body, R"({"k":"v"})");

  EXPECT_FALSE(client_->doRequest(ctx, "GET", "/loop"));
  // The 2 are the requests of the "/old" exchange. The loop may add at most 11: the original
  // request and ten followed redirects.
  EXPECT_LE(server_->requestCount(), 2u + 11u);

  size_t before = server_->requestCount();
  EXPECT_FALSE(client_->doRequest(ctx, "GET", "/plain"));
  // Just the request for "/plain" arrived; the redirect was not followed.
  EXPECT_EQ(server_->requestCount(), before + 1);
}

// ---------------------------------------------------------------------------------------------
// TLS

TEST_F(ApiTest, RejectsServersTheCaFileDoesNotVouchFor) {
  struct Case {
    const char* name;
    std::string cert, key;
  };
  const std::vector<Case> cases = {
      {"issued by another authority", pki_.otherServerCert, pki_.otherServerKey},
      {"issued for another host", pki_.wrongHostCert, pki_.wrongHostKey},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeWriteServer server(FakeWriteServer::Options{tc.cert, tc.key, pki_.caCert, true});
    auto c = clientFor(server.baseURL());
    auto r = c->doRequest(Context::background(), "GET", "/_ivra/password");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("GET \"" + server.baseURL() + "/_ivra/password\": "),
              std::string::npos)
        << r.error().message();
    // Zero requests means that the handshake failed before any HTTP was sent, so the server never
    // learned even the path.
    EXPECT_EQ(server.requestCount(), 0u);
  }
  // The system's roots are not consulted either: a CA file that holds only the other
  // authority trusts nothing issued by the real one.
  FakeWriteServer server(pki_);
  config::Config cfg = configFor(server.baseURL());
  cfg.CAPath = pki_.otherCaCert;
  auto c = Client::New(cfg);
  // New accepts the foreign CA, which is a valid certificate. The refusal comes later, when the
  // server's certificate is verified against it.
  ASSERT_TRUE(c);
  EXPECT_FALSE((*c)->doRequest(Context::background(), "GET", "/x"));
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(ApiTest, PresentsTheClientCertificateWithItsChain) {
  // A client certificate file may carry chain certificates after the first one.
  startServer();
  testing::CertFiles issued = pki_.issue("agent-2", "agent-2", false);
  config::Config cfg = configFor(server_->baseURL());
  cfg.CertPath = dir_.file("chain.crt");
  // The client's own certificate must be the first block, for that is the one the key has to
  // match. The server then reports its name, agent-2, and not that of the CA appended after it.
  spill(cfg.CertPath, readText(issued.cert) + readText(pki_.caCert));
  cfg.KeyPath = issued.key;
  auto c = Client::New(cfg);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->doRequest(Context::background(), "GET", "/x"));
  EXPECT_EQ(server_->request(0).clientCN, "agent-2");
}

// ---------------------------------------------------------------------------------------------
// Connection reuse across threads

TEST_F(ApiTest, ThreadsShareOneClientAndReuseConnections) {
  startServer();
  server_->reply("GET", "/_ivra/commands", Reply::json(R"({"commands":[]})"));
  server_->reply("POST", "/_ivra/jobs/j/keepalive", Reply::json(R"({"abort":false})"));
  constexpr int kPerThread = 100;
  std::atomic<int> failures{0};
  // One thread polls for commands while the other sends keepalives, both through the same client
  // object. Failures are counted in an atomic, so the result can be checked once both threads are
  // joined.
  auto work = [&](bool poll) {
    auto ctx = Context::background();
    for (int i = 0; i < kPerThread; ++i) {
      auto r =
          poll ? client_->doRequest(ctx, "GET", "/_ivra/commands")
               : client_->doRequest(ctx, "POST", "/_ivra/jobs/j/keepalive", json::Sorted::object());
      // The missing reply is tested first, because a failed result has no status code to read.
      if (!r || r->statusCode != 200) failures.fetch_add(1);
    }
  };
  std::thread a(work, true);
  std::thread b(work, false);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server_->requestCount(), 2u * kPerThread);
  std::printf("%d requests from 2 threads opened %d TLS connection(s)\n", 2 * kPerThread,
              server_->connections());
  // Two threads can need two connections at the same moment but never more, so 200 requests over
  // at most two connections means that finished ones are used again.
  EXPECT_LE(server_->connections(), 2);
}

}  // namespace
}  // namespace ivra::api
