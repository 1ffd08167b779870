// The dev server as a real process: enrollment, the write-server API behind mutual TLS, and real
// restic backups and restores through its forwarding to rclone.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>

#include "child.h"
#include "devserver_harness.h"
#include "support/helpers.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "util/ossl.h"

namespace ivra::e2e {
namespace {

using testing::readText;

namespace fs = std::filesystem;

// Binary mode keeps the bytes as given. The temporary stream is closed at the end of the
// statement, so the file is complete when the function returns.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

using ossl::bioText;

// Both parts are PEM text. Only csrPem is sent to the server; the private key stays with the test,
// which later pairs it with the issued certificate.
struct Csr {
  std::string keyPem, csrPem;
};

// A 2048-bit RSA key and a request for CN=<cn>, as a machine makes them before enrolling.
Csr makeCsr(const std::string& cn) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509_REQ* req = X509_REQ_new();
  // The name still belongs to the request, so it is edited in place and must not be freed
  // separately.
  X509_NAME* name = X509_REQ_get_subject_name(req);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_REQ_set_pubkey(req, key);
  // The signature covers the subject and the public key, so both must be set before this call.
  X509_REQ_sign(req, key, EVP_sha256());
  BIO* k = BIO_new(BIO_s_mem());
  // With no cipher given the key is written unencrypted, so httplib and restic can load it without
  // a passphrase.
  PEM_write_bio_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
  BIO* r = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_REQ(r, req);
  // The text must be taken out here, because BIO_free releases the memory behind it.
  Csr out{bioText(k), bioText(r)};
  BIO_free(k);
  BIO_free(r);
  X509_REQ_free(req);
  EVP_PKEY_free(key);
  return out;
}

// Returns null when the text holds no readable certificate. Otherwise the caller owns the result
// and frees it with X509_free. The BIO only views the string, so pem has to outlive it, which it
// does within this call.
X509* parseCert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return c;
}

// Works like parseCert, but the result is released with EVP_PKEY_free.
EVP_PKEY* parseKey(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return k;
}

// What one enrolled machine knows, with its credentials as files, since httplib and restic take
// paths. An empty clientId means that enrollment failed, so tests check it before going on.
// pemPath holds the certificate followed by the key in a single file, the form restic expects.
struct Enrolled {
  std::string clientId, base, repoUrl;
  std::string certPath, keyPath, pemPath, caPath;
};

// Gives each test its own server with fresh state in a temporary directory, plus helpers that act
// as an enrolled machine. Tests reach the server in two ways: over TLS as a client, and through
// server_->control() to set up or inspect what the client should see.
class DevServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A server that refuses a client certificate closes the connection while the client may
    // still be writing its request; that write must fail, not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    for (const char* tool : {"rclone", "restic"}) {
      // Skipping here leaves server_ null, and TearDown still runs, which is why it checks for
      // null first.
      if (!devserver::findProgram(tool).ok()) GTEST_SKIP() << tool << " is not installed";
    }
    server_ = DevServer::start(dir_.file("state"));
  }

  // Every test ends with a clean stop: exit status 0 (a sanitizer finding would change it).
  void TearDown() override {
    if (server_ == nullptr) return;
    int status = server_->stop();
    if (status == -1) return;  // the test stopped it itself
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n"
                                                               << server_->output();
  }

  // Passing null makes a client without a certificate, as a machine is before enrolling. In both
  // cases the server must prove itself against the dev server's own CA, because no system store
  // knows that CA.
  std::unique_ptr<httplib::SSLClient> client(const Enrolled* as) const {
    auto cli = as != nullptr
                   ? std::make_unique<httplib::SSLClient>("127.0.0.1", server_->info().port,
                                                          as->certPath, as->keyPath)
                   : std::make_unique<httplib::SSLClient>("127.0.0.1", server_->info().port);
    cli->set_ca_cert_path(server_->info().caCertPath.c_str());
    cli->enable_server_certificate_verification(true);
    cli->set_read_timeout(60);
    return cli;
  }

  // Only the credentials and the request vary between tests; address, path and host name are
  // fixed. It is sent without a client certificate, since enrollment is what issues one.
  httplib::Result enrollRequest(const std::string& user, const std::string& password,
                                const std::string& csrPem) const {
    json::Sorted req = {{"allowedIp", "127.0.0.1"}, {"backupPaths", {"/srv/data"}},
                        {"csrPem", csrPem},         {"hostname", "WS01"},
                        {"password", password},     {"username", user}};
    return client(nullptr)->Post("/api/enroll", json::encode(req), "application/json");
  }

  // Each call makes a new key, so a test can enroll twice and get two separate clients even though
  // the host name is the same. Checks use EXPECT because ASSERT can only return from a void
  // function; a failed request or unreadable reply gives an empty Enrolled instead.
  Enrolled enroll() {
    Csr csr = makeCsr("WS01");
    auto r = enrollRequest(server_->info().adminUser, server_->info().adminPassword, csr.csrPem);
    EXPECT_TRUE(r);
    if (!r) return {};
    auto bundle = json::decodeWhole(r->body);
    EXPECT_TRUE(bundle.ok() && bundle->value("ok", false)) << r->body;
    if (!bundle.ok()) return {};
    Enrolled e;
    e.clientId = bundle->value("clientId", "");
    e.repoUrl = bundle->value("repoUrl", "");
    e.base = e.repoUrl.substr(5);  // without "rest:" and the trailing slashes
    while (!e.base.empty() && e.base.back() == '/') e.base.pop_back();
    std::string certPem = bundle->value("certPem", "");
    // File names start with the client id, so a second enrollment in the same test does not
    // overwrite the first one's files.
    e.certPath = dir_.file(e.clientId + ".crt");
    e.keyPath = dir_.file(e.clientId + ".key");
    e.pemPath = dir_.file(e.clientId + ".pem");
    e.caPath = dir_.file(e.clientId + "-ca.crt");
    writeText(e.certPath, certPem);
    writeText(e.keyPath, csr.keyPem);
    writeText(e.pemPath, certPem + csr.keyPem);
    writeText(e.caPath, bundle->value("caPem", ""));
    return e;
  }

  // The path of base + p, for requests through httplib, which takes the host separately.
  static std::string at(const Enrolled& e, const std::string& p) {
    return e.base.substr(e.base.find('/', std::string("https://").size())) + p;
  }

  // Runs restic as the given machine. repoPath comes from the reply that starts a job, so
  // "/st1/main" is added directly to base. The options for repository and certificates come first,
  // then the command in args.
  ProgramRun restic(const Enrolled& e, const std::string& repoPath, std::vector<std::string> args,
                    const std::string& password) {
    std::vector<std::string> argv = {devserver::findProgram("restic").value(),
                                     "-r",
                                     "rest:" + e.base + repoPath,
                                     "--cacert",
                                     e.caPath,
                                     "--tls-client-cert",
                                     e.pemPath};
    argv.insert(argv.end(), args.begin(), args.end());
    // These values replace any restic settings of the person running the tests, and the cache
    // stays in the temporary directory, so neither can influence a result.
    return runProgram(argv, {{"RESTIC_PASSWORD", password},
                             {"RESTIC_CACHE_DIR", dir_.file("restic-cache")},
                             {"RESTIC_PASSWORD_FILE", ""},
                             {"RESTIC_REPOSITORY", ""}});
  }

  // Members are destroyed in reverse order, so declaring dir_ first keeps the state directory in
  // place until the server has gone.
  testing::TempDir dir_;
  std::unique_ptr<DevServer> server_;
};

TEST_F(DevServerTest, EnrollmentSignsTheRequestKeyOnlyForTheAdministrator) {
  auto id = client(nullptr)->Get("/api/identity");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->status, 200);
  auto identity = json::decodeFirst(id->body);
  ASSERT_TRUE(identity.ok());
  EXPECT_EQ(identity->value("product", ""), "ivra-kestle");

  Csr csr = makeCsr("WS01");
  // Covers a wrong password, the right password under another user name, and an empty password.
  // All three must get the same error text, so the reply does not tell which part was wrong.
  for (auto [user, password] : {std::pair<std::string, std::string>{"admin", "wrong"},
                                {"someone", server_->info().adminPassword},
                                {"admin", ""}}) {
    auto r = enrollRequest(user, password, csr.csrPem);
    ASSERT_TRUE(r);
    auto v = json::decodeWhole(r->body);
    ASSERT_TRUE(v.ok()) << r->body;
    // The default is the opposite of the expected value, so a reply without "ok" fails the check
    // too.
    EXPECT_FALSE(v->value("ok", true)) << user;
    EXPECT_EQ(v->value("error", ""), "invalid credentials");
  }
  auto bad = enrollRequest("admin", server_->info().adminPassword, "not a request");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(json::decodeWhole(bad->body)->value("ok", true));

  auto r = enrollRequest("admin", server_->info().adminPassword, csr.csrPem);
  ASSERT_TRUE(r);
  auto bundle = json::decodeWhole(r->body);  // one value and nothing after it
  ASSERT_TRUE(bundle.ok()) << r->body;
  ASSERT_TRUE(bundle->value("ok", false)) << r->body;
  std::string clientId = bundle->value("clientId", "");
  ASSERT_FALSE(clientId.empty());
  EXPECT_EQ(bundle->value("repoUrl", ""), "rest:" + server_->info().url + "/" + clientId + "/");
  EXPECT_EQ(bundle->value("caPem", ""), readText(server_->info().caCertPath));
  EXPECT_FALSE(r->body.find("\"error\"") != std::string::npos);

  // The certificate carries the request's key and chains to the CA handed out with it.
  X509* cert = parseCert(bundle->value("certPem", ""));
  X509* ca = parseCert(bundle->value("caPem", ""));
  EVP_PKEY* key = parseKey(csr.keyPem);
  ASSERT_NE(cert, nullptr);
  ASSERT_NE(ca, nullptr);
  // The first check compares the certificate's public key with the one made above. The second
  // verifies only the signature against the CA's key, not dates or extensions.
  EXPECT_EQ(X509_check_private_key(cert, key), 1);
  EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(ca)), 1);
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);

  // The administrator's password never reaches the dev server's output.
  EXPECT_EQ(server_->output().find(server_->info().adminPassword), std::string::npos);
}

// Follows one client from enrollment to leaving. The steps build on each other: the same client
// and connection object are used throughout, and state set on the control port shows up in later
// client calls.
TEST_F(DevServerTest, WriteServerApiAnswersOnlyItsOwnClients) {
  Enrolled e = enroll();
  ASSERT_FALSE(e.clientId.empty());

  // No certificate, or one from another authority: nothing but enrollment is served.
  auto anonymous = client(nullptr)->Get(at(e, "/_ivra/password"));
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 403);
  testing::TempDir otherDir;
  auto other = testing::TestPki::create(otherDir.path());
  // Built by hand because client() only takes an Enrolled. The certificate is well formed but
  // comes from an authority the dev server did not create.
  httplib::SSLClient foreign("127.0.0.1", server_->info().port, other.clientCert, other.clientKey);
  foreign.set_ca_cert_path(server_->info().caCertPath.c_str());
  foreign.enable_server_certificate_verification(true);
  auto refused = foreign.Get(at(e, "/_ivra/password"));
  // The refusal may come during the TLS handshake, which leaves no reply, or as a 403 afterwards.
  // Both count.
  EXPECT_TRUE(!refused || refused->status == 403);

  auto cli = client(&e);
  auto password = cli->Get(at(e, "/_ivra/password"));
  ASSERT_TRUE(password);
  EXPECT_EQ(password->status, 200);
  EXPECT_GE(password->body.size(), 32u);

  auto schedule = cli->Get(at(e, "/_ivra/schedule"));
  ASSERT_TRUE(schedule);
  // The whole body is compared, so key order and the null schedule are part of the check. The
  // backup path is the one sent in enrollRequest.
  EXPECT_EQ(schedule->body, R"({"backupPaths":["/srv/data"],"repoNs":")" + e.clientId +
                                R"(","schedule":null,"timezone":"UTC"})");
  auto [st, updated] = server_->control(
      "POST", "/clients/current/schedule",
      R"({"schedule":{"weekdays":127,"backupTime":"21:00","dailyAlternateEnabled":true},"timezone":"Europe/Vienna","backupPaths":["/a","/b"]})");
  EXPECT_EQ(st, 200);
  schedule = cli->Get(at(e, "/_ivra/schedule"));
  ASSERT_TRUE(schedule);
  auto sv = json::decodeFirst(schedule->body);
  ASSERT_TRUE(sv.ok());
  EXPECT_EQ((*sv)["schedule"]["backupTime"], "21:00");
  EXPECT_EQ((*sv)["timezone"], "Europe/Vienna");
  EXPECT_EQ((*sv)["backupPaths"].size(), 2u);

  // A queued command is listed once; its result is recorded as sent.
  auto [qs, queued] = server_->control("POST", "/clients/" + e.clientId + "/commands",
                                       R"({"command":"listdir","params":{"path":"C:/Users/"}})");
  ASSERT_EQ(qs, 200);
  std::string cmdId = queued.value("id", "");
  auto list = cli->Get(at(e, "/_ivra/commands"));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->body, R"({"commands":[{"command":"listdir","id":")" + cmdId +
                            R"(","params":{"path":"C:/Users/"}}]})");
  // The first listing handed the command out, so a second one must come back empty.
  list = cli->Get(at(e, "/_ivra/commands"));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->body, R"({"commands":[]})");
  // In this raw string the JSON escape has two backslashes, which decode to one. The C++ literal
  // in the comparison below stands for the same single backslash.
  std::string report = R"({"error":"","result":{"dirs":[],"path":"C:\\Users"},"status":"done"})";
  ASSERT_TRUE(cli->Post(at(e, "/_ivra/commands/" + cmdId + "/result"), report, "application/json"));
  auto [cs, cmd] = server_->control("GET", "/commands/" + cmdId);
  ASSERT_EQ(cs, 200);
  ASSERT_EQ(cmd["results"].size(), 1u);
  EXPECT_EQ(cmd["results"][0]["report"]["result"]["path"], "C:\\Users");

  // Jobs: keepalives carry the abort flag set on the control port; an ended job is unknown.
  auto start = cli->Post(at(e, "/_ivra/jobs"), R"({"kind":"day"})", "application/json");
  ASSERT_TRUE(start);
  ASSERT_EQ(start->status, 200) << start->body;
  auto job = json::decodeFirst(start->body);
  ASSERT_TRUE(job.ok());
  std::string jobId = job->value("jobId", "");
  EXPECT_EQ(job->value("repoPath", ""), "/st1/main");
  EXPECT_FALSE(job->value("waiting", true));
  auto ka = cli->Post(at(e, "/_ivra/jobs/" + jobId + "/keepalive"), "{}", "application/json");
  ASSERT_TRUE(ka);
  EXPECT_EQ(ka->body, R"({"abort":false})");
  // The abort is not pushed to the client; it learns of it from the answer to its next keepalive.
  EXPECT_EQ(server_->control("POST", "/jobs/" + jobId + "/abort").first, 200);
  ka = cli->Post(at(e, "/_ivra/jobs/" + jobId + "/keepalive"), "{}", "application/json");
  ASSERT_TRUE(ka);
  EXPECT_EQ(ka->body, R"({"abort":true})");
  std::string end =
      R"({"error":"aborted","stats":{"files_new":0,"snapshot_id":""},"status":"error"})";
  ASSERT_TRUE(cli->Post(at(e, "/_ivra/jobs/" + jobId + "/end"), end, "application/json"));
  ka = cli->Post(at(e, "/_ivra/jobs/" + jobId + "/keepalive"), "{}", "application/json");
  ASSERT_TRUE(ka);
  EXPECT_EQ(ka->status, 404);
  auto [js, jobRec] = server_->control("GET", "/jobs/" + jobId);
  ASSERT_EQ(js, 200);
  EXPECT_EQ(jobRec["ends"], 1);
  EXPECT_EQ(jobRec["end"]["status"], "error");
  // Three keepalives were sent: one before the abort, one after it, and one after the end. The
  // last was answered with 404 and is not counted, so two remain.
  EXPECT_EQ(jobRec["keepalives"], 2);

  // Storages that are not ready: waiting answers, and 403 for a forbidden mount.
  server_->control("POST", "/storages/tape", R"({"waiting":true,"reason":"tape offline"})");
  server_->control("POST", "/storages/vault", R"({"forbidden":true})");
  auto waiting = cli->Post(at(e, "/_ivra/estimate"), R"({"kind":"week","storageId":"tape"})",
                           "application/json");
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->body, R"({"reason":"tape offline","waiting":true})");
  auto forbidden = cli->Post(at(e, "/_ivra/mount"), R"({"storageId":"vault"})", "application/json");
  ASSERT_TRUE(forbidden);
  EXPECT_EQ(forbidden->status, 403);

  // A scripted failure answers once, then the call works again.
  server_->control("POST", "/faults",
                   R"({"method":"GET","path":"/_ivra/password","status":503,"count":1})");
  // With a count of 1, the first request uses up the fault and gets 503, and the next one is
  // served normally.
  EXPECT_EQ(cli->Get(at(e, "/_ivra/password"))->status, 503);
  EXPECT_EQ(cli->Get(at(e, "/_ivra/password"))->status, 200);

  // Another client's namespace is closed to this one.
  Enrolled second = enroll();
  // Uses the first client's valid certificate on the second client's path, so the 403 is about
  // whose namespace it is and not about a missing certificate.
  auto cross = cli->Get(at(second, "/_ivra/password"));
  ASSERT_TRUE(cross);
  EXPECT_EQ(cross->status, 403);

  // After leaving, the certificate is refused.
  auto leave = cli->Post(at(e, "/_ivra/leave"), "{}", "application/json");
  ASSERT_TRUE(leave);
  EXPECT_EQ(leave->status, 200);
  // A new client object opens a new connection, so the certificate is presented again and not
  // carried over from an earlier handshake.
  auto after = client(&e)->Get(at(e, "/_ivra/password"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 403);
  // The event is polled for up to 30 seconds, so the test does not rely on it being listed the
  // moment the leave call returns.
  EXPECT_TRUE(server_->waitFor("/events?kind=leave", [&](const json::Value& v) {
    return v["events"].size() == 1 && v["events"][0]["clientId"] == e.clientId &&
           v["events"][0]["body"].is_object();
  }));
}

// Runs the real restic program against the repository named by a started job. The test never calls
// "restic init", so the repository has to be usable once the job start has answered.
TEST_F(DevServerTest, ResticBacksUpAndRestoresThroughTheForwarding) {
  Enrolled e = enroll();
  ASSERT_FALSE(e.clientId.empty());
  auto cli = client(&e);
  auto start = cli->Post(at(e, "/_ivra/jobs"), R"({"kind":"day"})", "application/json");
  ASSERT_TRUE(start);
  ASSERT_EQ(start->status, 200) << start->body;
  std::string repoPath = json::decodeFirst(start->body)->value("repoPath", "");
  std::string password = cli->Get(at(e, "/_ivra/password"))->body;

  // Big enough for several packs, so request and reply bodies of many MiB pass the forwarding.
  std::string src = dir_.file("src");
  fs::create_directories(src + "/sub");
  // The fixed seed gives the same bytes on each run. Random data hardly compresses or
  // deduplicates, so nearly the full size has to travel to the server.
  std::mt19937_64 rng(7);
  std::string big(24u << 20, '\0');
  // The size is 25,165,824 bytes, a multiple of 8, so 3,145,728 rounds fill the string with no
  // bytes left over.
  for (size_t i = 0; i + 8 <= big.size(); i += 8) {
    std::uint64_t x = rng();
    std::memcpy(&big[i], &x, 8);
  }
  writeText(src + "/big.bin", big);
  writeText(src + "/sub/small.txt", "hello\n");

  auto backup = restic(e, repoPath, {"backup", "--json", src}, password);
  ASSERT_EQ(backup.exitCode, 0) << backup.output << server_->output();
  EXPECT_NE(backup.output.find("\"message_type\":\"summary\""), std::string::npos);

  auto snapshots = restic(e, repoPath, {"snapshots", "--json"}, password);
  ASSERT_EQ(snapshots.exitCode, 0) << snapshots.output;
  auto list = json::decodeFirst(snapshots.output);
  ASSERT_TRUE(list.ok()) << snapshots.output;
  // Exactly one backup ran, so exactly one snapshot may be listed.
  ASSERT_EQ(list->size(), 1u);

  // Restoring reads parts of packs by range: the bytes must come back unchanged.
  std::string target = dir_.file("restored");
  auto restore = restic(e, repoPath, {"restore", "latest", "--target", target}, password);
  ASSERT_EQ(restore.exitCode, 0) << restore.output;
  // src is an absolute path, so it can be added straight to target: restic recreates the full
  // source path below the target directory.
  std::string restoredBase = target + src;
  if (!fs::exists(restoredBase)) restoredBase = target + "/src";  // restic's layout varies
  // Compared inside EXPECT_TRUE so that a mismatch does not print both 24 MiB strings.
  EXPECT_TRUE(readText(restoredBase + "/big.bin") == big);
  EXPECT_EQ(readText(restoredBase + "/sub/small.txt"), "hello\n");

  // The repository is the client's own: another client's certificate cannot read it.
  Enrolled other = enroll();
  auto theirs = client(&other)->Get(at(e, repoPath + "/config"));
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->status, 403);
  // Here the certificate is the right one, so only the password can make restic fail: it cannot
  // open the repository's keys with it.
  auto wrongPassword = restic(e, repoPath, {"snapshots", "--json"}, "not-the-password");
  EXPECT_NE(wrongPassword.exitCode, 0);
}

TEST_F(DevServerTest, StopsWithItsRepositoryServerOnSigterm) {
  pid_t rclone = server_->info().rclonePid;
  ASSERT_GT(rclone, 0);
  // Signal 0 delivers nothing and only reports whether the process exists. Checking before the
  // stop shows that the pid was real, so its absence later means something.
  ASSERT_EQ(::kill(rclone, 0), 0);
  // Stops the server inside the test, so TearDown gets -1 from its own stop() and returns without
  // checking a status.
  int status = server_->stop();
  ASSERT_TRUE(WIFEXITED(status)) << status << server_->output();
  EXPECT_EQ(WEXITSTATUS(status), 0) << server_->output();
  // rclone was its child and has been reaped by it, so the pid no longer exists.
  EXPECT_EQ(::kill(rclone, 0), -1);
  // A return of -1 alone could also mean that the process exists but may not be signalled. ESRCH
  // says that there is no such process.
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace ivra::e2e
