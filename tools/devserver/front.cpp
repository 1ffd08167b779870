#include "front.h"

#include <absl/strings/match.h>
#include <absl/strings/str_split.h>
#include <openssl/x509.h>

#include "loopback.h"
#include "util/log.h"

namespace ivra::devserver {
namespace {

// Bodies of the JSON faces are small; anything bigger is not one of ours.
// Room for a listdir report of a folder with a few hundred thousand subfolders.
constexpr size_t kMaxApiBody = size_t{64} << 20;

// Serial of the verified client certificate on this connection, or "" when there is none.
std::string peerSerial(const httplib::Request& req) {
  if (req.ssl == nullptr) return "";
  X509* cert = SSL_get1_peer_certificate(req.ssl);
  if (cert == nullptr) return "";
  std::string serial = SSL_get_verify_result(req.ssl) == X509_V_OK ? serialHex(cert) : "";
  X509_free(cert);
  return serial;
}

std::optional<std::string> readBody(const httplib::Request& req,
                                    const httplib::ContentReader* reader) {
  if (reader == nullptr) return req.body;
  std::string body;
  bool ok = (*reader)([&](const char* data, size_t n) {
    if (body.size() + n > kMaxApiBody) return false;
    body.append(data, n);
    return true;
  });
  if (!ok) return std::nullopt;
  return body;
}

void send(httplib::Response& res, const Reply& r) {
  res.status = r.status;
  res.set_content(r.body, r.contentType);
}

// A repository path below the client's namespace: /<storage>/<repository>[/...], no empty,
// "." or ".." segment (a final "/" is fine).
bool cleanRepoPath(const std::string& local, std::string& storage) {
  if (local.size() < 2 || local[0] != '/') return false;
  std::vector<std::string> seg = absl::StrSplit(local.substr(1), '/');
  if (!seg.empty() && seg.back().empty()) seg.pop_back();  // trailing slash
  if (seg.size() < 2) return false;
  for (const auto& s : seg) {
    if (s.empty() || s == "." || s == "..") return false;
  }
  storage = seg[0];
  return true;
}

}  // namespace

Front::Front(Store& store, const Pki& pki, Repos& repos, Options options)
    : store_(store), pki_(pki), repos_(repos), options_(std::move(options)) {}

Result<int> Front::bind(int port) {
  svr_ = std::make_unique<httplib::SSLServer>(
      [this](SSL_CTX& ctx) { return pki_.configureServer(ctx); });
  if (!svr_->is_valid()) return Error("TLS server could not be set up");
  // restic opens several connections and keeps them; the default pool is small.
  svr_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  svr_->set_read_timeout(60);
  svr_->set_write_timeout(60);
  // Kept connections live through several 5-second command polls, like a production server's, but
  // not much longer: stopping waits for idle kept-alive connections to time out.
  svr_->set_keep_alive_timeout(15);
  svr_->set_keep_alive_max_count(100000);
  // Replies go out as separate writes of head and body: without this each reply's body waits for
  // the client's delayed acknowledgement (some 40 ms), which a production server would not add.
  svr_->set_tcp_nodelay(true);
  httplib::Server::Handler plain = [this](const httplib::Request& req, httplib::Response& res) {
    handle(req, res, nullptr);
  };
  httplib::Server::HandlerWithContentReader withBody =
      [this](const httplib::Request& req, httplib::Response& res,
             const httplib::ContentReader& reader) { handle(req, res, &reader); };
  svr_->Get(".*", plain);
  svr_->Post(".*", withBody);
  svr_->Put(".*", withBody);
  svr_->Delete(".*", withBody);
  auto bound = bindLoopback(*svr_, port);
  if (!bound.ok()) return bound;
  enrollment_ =
      std::make_unique<Enrollment>(Enrollment{store_, pki_, options_.admin, options_.version,
                                              "https://127.0.0.1:" + std::to_string(*bound)});
  return bound;
}

void Front::run() { svr_->listen_after_bind(); }

void Front::stop() {
  if (svr_) svr_->stop();
}

void Front::handle(const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader* reader) {
  RequestRecord rec;
  rec.at = nowText();
  rec.method = req.method;
  rec.path = req.path;
  if (absl::StartsWith(req.path, "/api/")) {
    // No client certificate here: the machine has none before it enrolls. The body holds
    // the administrator's password and is neither recorded nor logged.
    std::optional<Fault> fault;
    {
      std::lock_guard lock(store_.mu);
      fault = store_.state.takeFault(req.method, req.path);
    }
    if (fault) {
      send(res, Reply{fault->status, fault->body, "application/json"});
    } else if (auto body = readBody(req, reader)) {
      send(res, enrollmentCall(*enrollment_, req.method, req.path, *body));
    } else {
      send(res, Reply::error(413, "request body too large"));
    }
  } else {
    serveClient(req, res, reader, rec);
  }
  rec.status = res.status;
  if (!rec.repository || options_.verbose) {
    log::printf("{} {} {}{}", req.method, req.path, res.status,
                rec.clientId.empty() ? "" : " client " + rec.clientId);
  }
  std::lock_guard lock(store_.mu);
  store_.state.addRequest(std::move(rec));
}

void Front::serveClient(const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader* reader, RequestRecord& rec) {
  std::string serial = peerSerial(req);
  std::string clientId;
  std::optional<Fault> fault;
  std::string local;
  {
    std::lock_guard lock(store_.mu);
    Client* c = serial.empty() ? nullptr : store_.state.clientBySerial(serial);
    if (c == nullptr || c->left) {
      return send(
          res, Reply::error(403, c == nullptr ? "client certificate required" : "client has left"));
    }
    clientId = c->id;
    rec.clientId = clientId;
    // The write-server base handed out at enrollment is the client's namespace; the API is
    // also answered at the root.
    std::string ns = "/" + clientId;
    if (absl::StartsWith(req.path, "/_ivra/")) {
      local = req.path;
    } else if (absl::StartsWith(req.path, ns + "/")) {
      local = req.path.substr(ns.size());
    } else {
      return send(res, Reply::error(403, "outside the client's namespace"));
    }
    fault = store_.state.takeFault(req.method, local);
  }
  if (fault) return send(res, Reply{fault->status, fault->body, "application/json"});

  if (absl::StartsWith(local, "/_ivra/")) {
    auto body = readBody(req, reader);
    if (!body) return send(res, Reply::error(413, "request body too large"));
    rec.body = *body;
    return send(res, writeServerCall(store_, repos_, clientId, req.method, local.substr(6), *body));
  }

  rec.repository = true;
  std::string storage;
  if (!cleanRepoPath(local, storage)) return send(res, Reply::error(404, "not a repository path"));
  {
    std::lock_guard lock(store_.mu);
    auto it = store_.state.storages.find(storage);
    if (it == store_.state.storages.end() || it->second.forbidden) {
      return send(res, Reply::error(403, "forbidden storage"));
    }
  }
  rec.bytes = forward(Upstream{repos_.port(), repos_.authorization()}, req, res, reader);
}

}  // namespace ivra::devserver
