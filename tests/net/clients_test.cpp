// The agent's HTTPS clients share one transfer loop and differ only in policy. This table holds,
// for each of them, what it does with the environment's proxies, its time limit, a deadline, a
// cancel, and a context that has already ended.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "api/transport.h"
#include "enroll/https.h"
#include "net/transfer.h"
#include "restic/provision.h"
#include "support/fake_write_server.h"
#include "support/helpers.h"
#include "support/plain_http_server.h"
#include "support/raw_tls_server.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace ivra::testing {
namespace {

using namespace std::chrono_literals;

// Every proxy variable names a port on the loopback where nothing listens.
class DeadProxyEnvironment {
 public:
  DeadProxyEnvironment() {
    for (const char* v : kVars)
      vars_.emplace_back(std::make_unique<ScopedEnv>(v, "http://127.0.0.1:9"));
    vars_.emplace_back(std::make_unique<ScopedEnv>("NO_PROXY", nullptr));
    vars_.emplace_back(std::make_unique<ScopedEnv>("no_proxy", nullptr));
  }

 private:
  static constexpr const char* kVars[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                          "HTTPS_PROXY", "all_proxy",  "ALL_PROXY"};
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

// One client against a server of the kind it talks to.
struct Endpoint {
  virtual ~Endpoint() = default;
  // GET base + path; the body of any reply, or the client's error.
  virtual Result<std::string> get(const Context& ctx, const std::string& path) = 0;
  // Blocks until the server holds a request to "/hang".
  virtual bool waitForHang() = 0;
  virtual int requests() = 0;
  // Serves `body` at `path` with its length.
  virtual void serve(const std::string& path, const std::string& body) = 0;
};

// A TLS server answering "/ok", holding "/hang" and stalling "/stall" as above, with the client
// certificate optional so that both the mutual-TLS and the enrollment clients can talk to it.
struct TlsEndpoint : Endpoint {
  explicit TlsEndpoint(const TestPki& pki)
      : server(FakeWriteServer::Options{pki.serverCert, pki.serverKey, pki.caCert, false}) {
    server.reply("GET", "/ok", Reply::text(200, "ok"));
    Reply hang;
    hang.hang = true;
    server.reply("GET", "/hang", hang);
    Reply stall = Reply::text(200, "abcdefghij");
    stall.stallAfter = 3;
    server.reply("GET", "/stall", stall);
  }
  bool waitForHang() override { return server.waitForRequests(1); }
  int requests() override { return static_cast<int>(server.requestCount()); }
  void serve(const std::string& path, const std::string& body) override {
    server.reply("GET", path, Reply::text(200, body));
  }
  FakeWriteServer server;
};

struct WriteServerEndpoint : TlsEndpoint {
  WriteServerEndpoint(const TestPki& pki, std::chrono::milliseconds limit) : TlsEndpoint(pki) {
    config::Config cfg;
    cfg.WriteBaseURL = server.baseURL();
    cfg.CAPath = pki.caCert;
    cfg.CertPath = pki.clientCert;
    cfg.KeyPath = pki.clientKey;
    Timing timing;
    timing.requestLimit = limit;
    client = *api::Client::New(cfg, timing);
  }
  Result<std::string> get(const Context& ctx, const std::string& path) override {
    auto r = client->doRequest(ctx, "GET", path);
    if (!r) return r.error();
    return r->body;
  }
  std::shared_ptr<const api::Client> client;
};

struct EnrollEndpoint : TlsEndpoint {
  EnrollEndpoint(const TestPki& pki, std::chrono::milliseconds limit, bool pinned)
      : TlsEndpoint(pki),
        client(pinned ? enroll::pinnedClient(fingerprintOf(pki.serverCert), limit)
                      : enroll::unverifiedClient(limit)) {}
  static std::string fingerprintOf(const std::string& certPath) {
    std::string pem = readText(certPath);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                  BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    unsigned char* der = nullptr;
    int n = i2d_X509(cert.get(), &der);
    std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    return enroll::certFingerprint(bytes);
  }
  Result<std::string> get(const Context& ctx, const std::string& path) override {
    auto r = client.send(ctx, "GET", server.baseURL() + path);
    if (!r) return r.error();
    return r->body;
  }
  enroll::HttpsClient client;
};

struct DownloadEndpoint : Endpoint {
  DownloadEndpoint() { server.put("/ok", "ok"); }
  Result<std::string> get(const Context& ctx, const std::string& path) override {
    return restic::detail::httpGet(ctx, server.url(path));
  }
  bool waitForHang() override { return server.waitForHit("/hang"); }
  int requests() override {
    return server.hits("/ok") + server.hits("/hang") + server.hits("/stall");
  }
  void serve(const std::string& path, const std::string& body) override { server.put(path, body); }
  PlainHttpServer server;
};

struct ClientCase {
  const char* name;
  // Whether the client goes through the proxies the environment names.
  bool usesEnvironmentProxy;
  // Whether its time limit is the caller's to choose (the download's is fixed and long).
  bool limitIsConfigurable;
  // The longest reply body it reads.
  std::size_t maxBody;
  std::function<std::unique_ptr<Endpoint>(const TestPki&, std::chrono::milliseconds limit)> make;
};

const ClientCase kClients[] = {
    {"WriteServer", false, true, api::detail::kMaxReplyBody,
     [](const TestPki& pki, std::chrono::milliseconds limit) -> std::unique_ptr<Endpoint> {
       return std::make_unique<WriteServerEndpoint>(pki, limit);
     }},
    {"Identity", false, true, enroll::kMaxReplyBody,
     [](const TestPki& pki, std::chrono::milliseconds limit) -> std::unique_ptr<Endpoint> {
       return std::make_unique<EnrollEndpoint>(pki, limit, false);
     }},
    {"PinnedEnrollment", false, true, enroll::kMaxReplyBody,
     [](const TestPki& pki, std::chrono::milliseconds limit) -> std::unique_ptr<Endpoint> {
       return std::make_unique<EnrollEndpoint>(pki, limit, true);
     }},
    {"ResticDownload", true, false, std::size_t{256} << 20,
     [](const TestPki&, std::chrono::milliseconds) -> std::unique_ptr<Endpoint> {
       return std::make_unique<DownloadEndpoint>();
     }},
};

class HttpsClientTest : public ::testing::TestWithParam<ClientCase> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    pki_ = new TestPki(TestPki::create(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }
  std::unique_ptr<Endpoint> endpoint(std::chrono::milliseconds limit = 60s) {
    return GetParam().make(*pki_, limit);
  }
  static TempDir* dir_;
  static TestPki* pki_;
};
TempDir* HttpsClientTest::dir_ = nullptr;
TestPki* HttpsClientTest::pki_ = nullptr;

TEST_P(HttpsClientTest, ProxiesOfTheEnvironmentOnlyWhereThePolicySaysSo) {
  auto ep = endpoint();
  DeadProxyEnvironment proxies;
  auto r = ep->get(Context::background(), "/ok");
  if (GetParam().usesEnvironmentProxy) {
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(ep->requests(), 0);
  } else {
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, "ok");
  }
}

TEST_P(HttpsClientTest, CancelEndsARequestInFlightAtOnce) {
  auto ep = endpoint();
  Context ctx = Context::background().child();
  auto pending = std::async(std::launch::async, [&] { return ep->get(ctx, "/hang"); });
  ASSERT_TRUE(ep->waitForHang());
  ctx.cancel();
  // Without the cancel only the 60-second limit would end it.
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::kCanceled)) << r.error().message();
  EXPECT_TRUE(r.error().message().ends_with(": context canceled")) << r.error().message();
}

TEST_P(HttpsClientTest, DeadlineAndTimeLimitEndARequest) {
  // A limit generous enough for a fresh TLS connection on a loaded machine.
  auto ep = endpoint(GetParam().limitIsConfigurable ? 3000ms : 60s);
  auto r = ep->get(Context::background().withTimeout(150ms), "/hang");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::kDeadlineExceeded));
  EXPECT_TRUE(r.error().message().ends_with(": context deadline exceeded")) << r.error().message();

  // The limit covers the whole request: no answer at all, or a body that stops half-way.
  for (const char* path : {"/hang", "/stall"}) {
    if (!GetParam().limitIsConfigurable) break;
    auto late = ep->get(Context::background(), path);
    ASSERT_FALSE(late.ok()) << path;
    EXPECT_TRUE(late.error().is(ErrorKind::kDeadlineExceeded)) << path;
    EXPECT_NE(late.error().message().find("request time limit of 3000 ms exceeded"),
              std::string::npos)
        << late.error().message();
  }
  // The client is still usable afterwards.
  auto ok = ep->get(Context::background(), "/ok");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
}

TEST_P(HttpsClientTest, AnEndedContextSendsNothing) {
  auto ep = endpoint();
  Context cancelled = Context::background().child();
  cancelled.cancel();
  auto r = ep->get(cancelled, "/ok");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::kCanceled));
  auto e = ep->get(Context::background().withTimeout(-1s), "/ok");
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.error().is(ErrorKind::kDeadlineExceeded));
  EXPECT_EQ(ep->requests(), 0);
}

// Each client reads at most its own limit: a server that sends more fails the request with a
// clear error instead of filling the agent's memory, and the client stays usable.
TEST_P(HttpsClientTest, AReplyBeyondTheClientsLimitFails) {
  const std::size_t max = GetParam().maxBody;
  auto ep = endpoint();
  // The length is announced, so nothing of the body needs to be read to refuse it; 256 MiB is
  // too much to build in a test, the largest limit is met by the core's own test below.
  if (max <= api::detail::kMaxReplyBody) {
    ep->serve("/big", std::string(max + 1, 'x'));
    auto r = ep->get(Context::background(), "/big");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(
        r.error().message().ends_with(": reply body larger than " + std::to_string(max) + " bytes"))
        << r.error().message();
  }
  if (max <= enroll::kMaxReplyBody) {
    ep->serve("/full", std::string(max, 'y'));
    auto full = ep->get(Context::background(), "/full");
    ASSERT_TRUE(full.ok()) << full.error().message();
    EXPECT_EQ(full->size(), max);
  }
  auto ok = ep->get(Context::background(), "/ok");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
}

// The body limit holds whether or not the server announces a length; a body of exactly the
// limit is whole.
TEST(TransferLimits, BodyLimitWithAndWithoutLength) {
  PlainHttpServer server;
  constexpr std::size_t kMax = 100000;
  struct {
    const char* path;
    std::size_t size;
    int status;
    bool ok;
  } cases[] = {
      {"/sized-at", kMax, 200, true},
      {"/sized-over", kMax + 1, 200, false},
      {"/chunked-at", kMax, PlainHttpServer::kChunked, true},
      {"/chunked-over", kMax + 1, PlainHttpServer::kChunked, false},
      {"/chunked-far-over", 20 * kMax, PlainHttpServer::kChunked, false},
  };
  net::Handle handle;
  for (const auto& c : cases) {
    server.put(c.path, std::string(c.size, 'z'), c.status);
    const std::string url = server.url(c.path);
    net::Request request{"GET", url, std::nullopt, {.maxBody = kMax}};
    auto r = net::perform(Context::background(), handle, request, [](CURL*) { return OkStatus(); });
    ASSERT_EQ(r.ok(), c.ok) << c.path << ": " << (r ? "" : r.error().message());
    if (c.ok) {
      EXPECT_EQ(r->body.size(), c.size) << c.path;
    } else {
      EXPECT_EQ(r.error().message(), "reply body larger than 100000 bytes") << c.path;
    }
  }
}

// A policy option the linked libcurl cannot set (as an older one would refuse a pinning hook)
// fails the request before anything is sent.
TEST(TransferPolicy, AnOptionThatCannotBeSetFailsClosed) {
  PlainHttpServer server;
  server.put("/ok", "ok");
  net::Handle handle;
  const std::string url = server.url("/ok");
  net::Request request{"GET", url, std::nullopt, {}};
  auto r = net::perform(Context::background(), handle, request, [](CURL* e) {
    return net::setOption(e, static_cast<CURLoption>(CURLOPTTYPE_LONG + 9999), 1L);
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("the HTTP library cannot set ", 0), 0u)
      << r.error().message();
  EXPECT_EQ(server.hits("/ok"), 0);
  // The handle is whole afterwards.
  auto ok = net::perform(Context::background(), handle, request, [](CURL*) { return OkStatus(); });
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->body, "ok");
}

INSTANTIATE_TEST_SUITE_P(Clients, HttpsClientTest, ::testing::ValuesIn(kClients),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RetryAfter, SecondsOrAnHttpDate) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  const auto now = std::chrono::system_clock::from_time_t(784111777);
  struct Case {
    const char* value;
    std::optional<std::chrono::milliseconds> wait;
  } cases[] = {
      {"120", 120s},
      {"0", 0s},
      {"99999999999999999999", 24h},  // bounded, not wrapped
      {"Sun, 06 Nov 1994 08:50:07 GMT", 30s},
      {"Sunday, 06-Nov-94 08:50:07 GMT", 30s},  // the obsolete forms are still accepted
      {"Sun Nov  6 08:50:07 1994", 30s},
      {"Sun, 06 Nov 1994 08:00:00 GMT", 0s},   // a date past: go ahead
      {"Fri, 01 Jan 2300 00:00:00 GMT", 24h},  // beyond the clock's range: the cap, not 0
      {"Mon, 01 Jan 9999 00:00:00 GMT", 24h},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(net::parseRetryAfter(c.value, now), c.wait) << c.value;
}

// Each request of these on a connection of its own, as after a server restart: the write-server
// client resumes the session the server handed out; the pinned enrollment, which checks the
// certificate itself on every handshake, never does.
TEST(TlsSessions, TheWriteServerClientResumesAndEnrollmentNever) {
  TempDir dir;
  TestPki pki = TestPki::create(dir.path());
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    {
      RawTlsServer server(pki.serverCert, pki.serverKey, version, pki.caCert);
      server.setReply(reply);
      config::Config cfg;
      cfg.WriteBaseURL = server.baseURL();
      cfg.CAPath = pki.caCert;
      cfg.CertPath = pki.clientCert;
      cfg.KeyPath = pki.clientKey;
      auto client = *api::Client::New(cfg);
      auto get = [&] { return client->doRequest(Context::background(), "GET", "/a").ok(); };
      ASSERT_TRUE(get());
      // Two at once: the second takes a new handle of the pool, which finds the session shared.
      auto other = std::async(std::launch::async, get);
      ASSERT_TRUE(get());
      ASSERT_TRUE(other.get());
      ASSERT_TRUE(get());
      ASSERT_TRUE(server.waitForConnections(4, 10s));
      auto conns = server.connections();
      ASSERT_EQ(conns.size(), 4u);
      EXPECT_FALSE(conns[0].resumed);
      for (std::size_t i = 1; i < conns.size(); ++i) EXPECT_TRUE(conns[i].resumed) << i;
    }
    {
      RawTlsServer server(pki.serverCert, pki.serverKey, version);
      server.setReply(reply);
      enroll::HttpsClient pinned =
          enroll::pinnedClient(EnrollEndpoint::fingerprintOf(pki.serverCert), 10s);
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(pinned.send(Context::background(), "GET", server.baseURL() + "/e").ok());
      }
      ASSERT_TRUE(server.waitForConnections(3, 10s));
      for (const auto& c : server.connections()) EXPECT_FALSE(c.resumed);
    }
  }
}

// What the loops' backoff reads from a failed request: a server that cannot be reached, resets
// the connection or says it is busy makes a kUnavailable error (with its Retry-After); one that
// answers otherwise, or a request the caller ended, does not.
TEST(ServerAway, WhichFailuresMeanTheServerIsAwayOrBusy) {
  TempDir dir;
  TestPki pki = TestPki::create(dir.path());
  FakeWriteServer server(pki);
  RawTlsServer resetting(pki.serverCert, pki.serverKey);
  resetting.setReply("");  // the handshake completes, then the connection closes unanswered
  auto clientFor = [&](const std::string& base) {
    config::Config cfg;
    cfg.WriteBaseURL = base;
    cfg.CAPath = pki.caCert;
    cfg.CertPath = pki.clientCert;
    cfg.KeyPath = pki.clientKey;
    Timing timing;
    timing.requestLimit = 3000ms;
    return *api::Client::New(cfg, timing);
  };
  auto reply = [](int status, const char* retryAfter) {
    Reply r = Reply::text(status);
    if (retryAfter != nullptr) r.headers = {{"Retry-After", retryAfter}};
    return r;
  };
  struct Case {
    const char* name;
    std::string base;
    std::optional<Reply> answer;  // of the fake server
    bool away;
    std::optional<std::chrono::milliseconds> retryAfter;
  } cases[] = {
      {"refused", "https://127.0.0.1:" + std::to_string(closedPort()), {}, true, {}},
      {"closed unanswered", resetting.baseURL(), {}, true, {}},
      {"429", server.baseURL(), reply(429, "7"), true, 7s},
      {"502", server.baseURL(), reply(502, nullptr), true, {}},
      {"503", server.baseURL(), reply(503, "120"), true, 120s},
      {"504", server.baseURL(), reply(504, "soon"), true, {}},
      {"500", server.baseURL(), reply(500, "7"), false, {}},
      {"404", server.baseURL(), reply(404, nullptr), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answer) server.reply("GET", "/_ivra/commands", *c.answer);
    auto r = clientFor(c.base)->Commands(Context::background());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().is(ErrorKind::kUnavailable), c.away) << r.error().message();
    EXPECT_EQ(r.error().retryAfter(), c.retryAfter) << r.error().message();
  }
  // A request the caller ends says nothing about the server.
  Context cancelled = Context::background().child();
  cancelled.cancel();
  auto r = clientFor(server.baseURL())->Commands(cancelled);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().is(ErrorKind::kUnavailable));
}

// A server that refuses the sessions it hands out (with client certificates but no session
// context, OpenSSL answers each offered session with an alert) costs each reconnect one extra
// full handshake, never a failed request.
TEST(TlsSessions, ARefusedSessionIsForgottenAndTheRequestStillGoesThrough) {
  TempDir dir;
  TestPki pki = TestPki::create(dir.path());
  // Under TLS 1.2 such a server quietly makes a full handshake; under 1.3 it refuses.
  {
    RawTlsServer server(pki.serverCert, pki.serverKey, TLS1_3_VERSION, pki.caCert);
    server.setCertificate(pki.serverCert, pki.serverKey, /*resumable=*/false);
    server.setReply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    config::Config cfg;
    cfg.WriteBaseURL = server.baseURL();
    cfg.CAPath = pki.caCert;
    cfg.CertPath = pki.clientCert;
    cfg.KeyPath = pki.clientKey;
    auto client = *api::Client::New(cfg);
    for (int i = 0; i < 3; ++i) {
      auto r = client->doRequest(Context::background(), "GET", "/a");
      ASSERT_TRUE(r.ok()) << i << ": " << r.error().message();
    }
    // The first handshake is full; every later request offered its session, was refused and
    // went through on a second, full one.
    ASSERT_TRUE(server.waitForConnections(5, 10s));
    auto conns = server.connections();
    ASSERT_EQ(conns.size(), 5u);
    for (std::size_t i = 0; i < conns.size(); ++i) {
      EXPECT_EQ(conns[i].handshakeOk, i % 2 == 0) << i;
      EXPECT_FALSE(conns[i].resumed) << i;
    }
    EXPECT_EQ(server.requests().size(), 3u);
  }
}

}  // namespace
}  // namespace ivra::testing
