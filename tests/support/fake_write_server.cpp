#include "fake_write_server.h"

#include <httplib.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "support/helpers.h"

// httplib comes as a prebuilt library without ThreadSanitizer instrumentation: the guarded
// function-local statics it fills on first use (its method table, for one) are safe, but
// ThreadSanitizer cannot see the guard and reports the first reads from a second connection
// thread. Only memory functions called from inside that library are let through.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}

namespace ivra::testing {
namespace {

bool equalFold(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// One thread per accepted connection, so a handler that hangs never starves the others, and a
// count of the connections for tests of connection reuse.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(std::atomic<int>& counter) : counter_(counter) {}
  void enqueue(std::function<void()> fn) override {
    counter_.fetch_add(1);
    std::lock_guard lock(mu_);
    threads_.emplace_back(std::move(fn));
  }
  void shutdown() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  std::atomic<int>& counter_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

// Live TLS connections of every fake server in the process, so that stop() can end the ones a
// client keeps open instead of waiting for their keep-alive time to run out. An entry goes
// away when OpenSSL frees the connection, which httplib does before closing its socket, so a
// listed descriptor is always still the connection's own.
struct LiveConnections {
  std::mutex mu;
  std::map<const SSL*, std::pair<const SSL_CTX*, int>> fds;
  int index = -1;
};
LiveConnections g_live;

void forgetConnection(void* parent, void*, CRYPTO_EX_DATA*, int, long, void*) {
  std::lock_guard lock(g_live.mu);
  g_live.fds.erase(static_cast<const SSL*>(parent));
}

LiveConnections& live() {
  static std::once_flag once;
  // The free hook of an ex-data index runs for every SSL object the process frees.
  std::call_once(once, [] {
    g_live.index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, forgetConnection);
  });
  return g_live;
}

void onTlsInfo(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_START) == 0) return;
  LiveConnections& lc = live();
  std::lock_guard lock(lc.mu);
  lc.fds[ssl] = {SSL_get_SSL_CTX(ssl), SSL_get_fd(ssl)};
}

void shutdownConnections(const SSL_CTX* ctx) {
  LiveConnections& lc = live();
  std::lock_guard lock(lc.mu);
  for (const auto& [ssl, entry] : lc.fds) {
    if (entry.first == ctx && entry.second >= 0) ::shutdown(entry.second, SHUT_RDWR);
  }
}

std::string peerCommonName(const SSL* ssl) {
  if (ssl == nullptr) return "";
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (cert == nullptr) return "";
  char buf[256] = {0};
  int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
  return n > 0 ? std::string(buf, n) : "";
}

}  // namespace

bool RecordedRequest::hasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return equalFold(h.first, name); });
}

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& h : headers) {
    if (equalFold(h.first, name)) return h.second;
  }
  return "";
}

FakeWriteServer::FakeWriteServer(const TestPki& pki)
    : FakeWriteServer(Options{pki.serverCert, pki.serverKey, pki.caCert, true}) {}

FakeWriteServer::FakeWriteServer(const Options& options) {
  svr_ = std::make_unique<httplib::SSLServer>([options](SSL_CTX& ctx) {
    if (SSL_CTX_use_certificate_chain_file(&ctx, options.certPath.c_str()) != 1) return false;
    if (SSL_CTX_use_PrivateKey_file(&ctx, options.keyPath.c_str(), SSL_FILETYPE_PEM) != 1) {
      return false;
    }
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    SSL_CTX_set_info_callback(&ctx, onTlsInfo);
    if (!options.clientCaPath.empty()) {
      if (SSL_CTX_load_verify_locations(&ctx, options.clientCaPath.c_str(), nullptr) != 1) {
        return false;
      }
      SSL_CTX_set_client_CA_list(&ctx, SSL_load_client_CA_file(options.clientCaPath.c_str()));
      int mode = SSL_VERIFY_PEER;
      if (options.requireClientCert) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      SSL_CTX_set_verify(&ctx, mode, nullptr);
      // A client that reconnects resumes its TLS session, as with a server in the field; with
      // client certificates OpenSSL needs a context id for that, and without one it answers
      // every resumption with an internal-error alert.
      static const unsigned char kSessionContext[] = "fake-write-server";
      SSL_CTX_set_session_id_context(&ctx, kSessionContext, sizeof kSessionContext - 1);
    }
    return true;
  });
  if (!svr_->is_valid()) throw std::runtime_error("fake write-server: bad TLS material");

  svr_->new_task_queue = [this] { return new ConnectionThreads(connections_); };
  svr_->set_tcp_nodelay(true);  // no delayed-acknowledgement stall between a reply's head and body
  // Keep connections open across many requests, as a real server would, so reuse is visible.
  svr_->set_keep_alive_max_count(100000);
  svr_->set_keep_alive_timeout(30);
  // Status line and body go out in separate writes; without this, delayed acknowledgements
  // would add tens of milliseconds to every request.
  svr_->set_tcp_nodelay(true);

  auto dispatch = [this](const httplib::Request& hreq, httplib::Response& hres) {
    RecordedRequest req;
    req.method = hreq.method;
    req.path = hreq.path;
    req.target = hreq.target;
    for (const auto& h : hreq.headers) {
      // httplib adds these itself; they were not sent by the client.
      if (h.first == "REMOTE_ADDR" || h.first == "REMOTE_PORT" || h.first == "LOCAL_ADDR" ||
          h.first == "LOCAL_PORT") {
        continue;
      }
      req.headers.emplace_back(h.first, h.second);
    }
    req.body = hreq.body;
    req.clientCN = peerCommonName(hreq.ssl);
    req.remotePort = hreq.remote_port;

    Reply out;
    serve(req, out);

    hres.status = out.status;
    for (const auto& h : out.headers) hres.set_header(h.first, h.second);
    if (out.stallAfter) {
      size_t head = std::min(*out.stallAfter, out.body.size());
      auto body = std::make_shared<std::string>(out.body);
      hres.set_content_provider(body->size(), out.contentType,
                                [this, body, head](size_t offset, size_t, httplib::DataSink& sink) {
                                  if (offset < head) {
                                    sink.write(body->data() + offset, head - offset);
                                    return true;
                                  }
                                  waitStoppable(std::nullopt, false);
                                  return false;
                                });
    } else if (!out.body.empty() || out.status != 204) {
      hres.set_content(out.body, out.contentType);
    }
  };
  svr_->Get(".*", dispatch);
  svr_->Post(".*", dispatch);
  svr_->Put(".*", dispatch);
  svr_->Delete(".*", dispatch);

  port_ = svr_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake write-server: cannot bind");
  // The socket listens already, so clients may connect before the accept loop runs.
  listener_ = std::thread([this] { svr_->listen_after_bind(); });
  // stop() does nothing until the accept loop has started, so wait for it here.
  if (!eventually([&] { return svr_->is_running(); }, std::chrono::seconds(10),
                  std::chrono::milliseconds(1))) {
    throw std::runtime_error("fake write-server: accept loop did not start");
  }
}

FakeWriteServer::~FakeWriteServer() { stop(); }

std::string FakeWriteServer::baseURL() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

void FakeWriteServer::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  handlers_[{method, path}] = std::move(handler);
}

void FakeWriteServer::reply(const std::string& method, const std::string& path, Reply r) {
  on(method, path, [r](const RecordedRequest&, Reply& out) { out = r; });
}

void FakeWriteServer::enqueue(Reply r) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(r));
}

std::vector<RecordedRequest> FakeWriteServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

RecordedRequest FakeWriteServer::request(std::size_t index) const {
  std::lock_guard lock(mu_);
  if (index >= requests_.size()) {
    throw std::out_of_range("fake write-server: no request " + std::to_string(index));
  }
  return requests_[index];
}

std::size_t FakeWriteServer::requestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool FakeWriteServer::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void FakeWriteServer::releaseHung() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

namespace {

// With IVRA_FAKE_SERVER_LOG=FILE every request is appended to FILE (method, target, headers but
// Host, body), so the bytes a client sends can be compared across two builds of it.
void logRequest(const RecordedRequest& req) {
  static std::mutex mu;
  const char* path = std::getenv("IVRA_FAKE_SERVER_LOG");
  if (path == nullptr || *path == '\0') return;
  std::lock_guard lock(mu);
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << req.method << ' ' << req.target;
  for (const auto& [name, value] : req.headers) {
    if (!equalFold(name, "Host")) out << " | " << name << ": " << value;
  }
  out << " | body " << req.body << '\n';
}

}  // namespace

void FakeWriteServer::serve(const RecordedRequest& req, Reply& out) {
  logRequest(req);
  Handler handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    cv_.notify_all();
    if (!queue_.empty()) {
      out = std::move(queue_.front());
      queue_.pop_front();
    } else if (auto it = handlers_.find({req.method, req.path}); it != handlers_.end()) {
      handler = it->second;
    } else {
      out = Reply::text(404, "404 page not found\n");
    }
  }
  // Handlers run unlocked so that they may block or script further replies.
  if (handler) handler(req, out);
  if (out.hang) waitStoppable(std::nullopt, true);
  if (out.delay.count() > 0) {
    waitStoppable(std::chrono::steady_clock::now() + out.delay, false);
  }
}

void FakeWriteServer::waitStoppable(std::optional<std::chrono::steady_clock::time_point> until,
                                    bool releasable) {
  std::unique_lock lock(mu_);
  auto done = [&] { return stopping_ || (releasable && released_); };
  if (until) {
    cv_.wait_until(lock, *until, done);
  } else {
    cv_.wait(lock, done);
  }
}

void FakeWriteServer::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
    cv_.notify_all();
  }
  svr_->stop();
  // Connections that clients keep open would otherwise hold the join below for their whole
  // keep-alive time.
  shutdownConnections(svr_->ssl_context());
  if (listener_.joinable()) listener_.join();
}

}  // namespace ivra::testing
