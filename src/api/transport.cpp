#include "api/transport.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <utility>

namespace ivra::api::detail {

// What the TLS layer of a handle's requests sees: the client's material, and whether the server
// ended the last request's handshake with an alert (as one that refuses an offered session does;
// a reset or a refused connection sends none). It lives as long as the handle, since every TLS
// connection the handle keeps refers to it.
struct Handshake {
  explicit Handshake(const TlsMaterial* material) : tls(material) {}
  const TlsMaterial* tls;
  std::atomic<bool> alerted{false};
};

namespace {

void onTlsInfo(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_READ_ALERT) == 0 || SSL_is_init_finished(ssl)) return;
  auto* h = static_cast<Handshake*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (h != nullptr) h->alerted = true;
}

// Runs for every new TLS connection: the pair from New is the only client certificate and the
// roots from the CA file the only trust anchors, whatever curl or the system would default to.
CURLcode setupSslCtx(CURL*, void* sslctx, void* userptr) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  auto* handshake = static_cast<Handshake*>(userptr);
  const TlsMaterial* tls = handshake->tls;
  SSL_CTX_set_app_data(ctx, handshake);
  SSL_CTX_set_info_callback(ctx, onTlsInfo);

  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return CURLE_OUT_OF_MEMORY;
  for (const auto& root : tls->roots) X509_STORE_add_cert(store, root.get());
  // Every certificate of the CA file is an anchor in its own right, also one that is not
  // self-signed.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set_cert_store(ctx, store);

  if (SSL_CTX_use_certificate(ctx, tls->cert.get()) != 1) return CURLE_SSL_CERTPROBLEM;
  SSL_CTX_clear_chain_certs(ctx);
  for (const auto& c : tls->chain) {
    if (SSL_CTX_add1_chain_cert(ctx, c.get()) != 1) return CURLE_SSL_CERTPROBLEM;
  }
  if (SSL_CTX_use_PrivateKey(ctx, tls->key.get()) != 1) return CURLE_SSL_CERTPROBLEM;
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return CURLE_SSL_CONNECT_ERROR;
  return CURLE_OK;
}

// RFC 9110 token characters.
bool validMethod(std::string_view m) {
  if (m.empty()) return false;
  return std::all_of(m.begin(), m.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// Only absolute http(s) URLs with a host; curl would otherwise guess a scheme.
Status checkURL(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return Error("out of memory");
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  Status st = OkStatus();
  if (rc == CURLUE_BAD_SCHEME || rc == CURLUE_NO_SCHEME) {
    st = Error("unsupported protocol scheme \"\"");
  } else if (rc != CURLUE_OK) {
    st = Error(fmt::format("parse \"{}\": {}", url, curl_url_strerror(rc)));
  } else {
    char* scheme = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    std::string s = scheme ? scheme : "";
    curl_free(scheme);
    if (s != "http" && s != "https")
      st = Error(fmt::format("unsupported protocol scheme \"{}\"", s));
  }
  curl_url_cleanup(u);
  return st;
}

// The write-server's policy: its own CA the only trust anchors, the client's key pair, TLS
// 1.2 at least, no proxy whatever the environment says, redirects followed only over https,
// TLS sessions kept (in the pool's shared cache, which the handle is attached to beforehand).
Status applyPolicy(CURL* e, Handshake* handshake) {
  const std::pair<CURLoption, long> flags[] = {
      {CURLOPT_FOLLOWLOCATION, 1L},      {CURLOPT_MAXREDIRS, 10L},
      {CURLOPT_PATH_AS_IS, 1L},          {CURLOPT_SSLVERSION, long{CURL_SSLVERSION_TLSv1_2}},
      {CURLOPT_SSL_VERIFYPEER, 1L},      {CURLOPT_SSL_VERIFYHOST, 2L},
      {CURLOPT_SSL_SESSIONID_CACHE, 1L},
  };
  if (Status st = net::setOptions<long>(e, flags); !st) return st;
  const std::pair<CURLoption, const char*> texts[] = {
      {CURLOPT_PROTOCOLS_STR, "http,https"},
      {CURLOPT_REDIR_PROTOCOLS_STR, "https"},  // a redirect never leaves TLS
      {CURLOPT_PROXY, ""},                     // "" disables any proxy, "*" bypasses all
      {CURLOPT_NOPROXY, "*"},
      {CURLOPT_CAINFO, nullptr},
      {CURLOPT_CAPATH, nullptr},
  };
  if (Status st = net::setOptions<const char*>(e, texts); !st) return st;
  if (Status st = net::setOption(e, CURLOPT_SSL_CTX_FUNCTION, setupSslCtx); !st) return st;
  return net::setOption(e, CURLOPT_SSL_CTX_DATA, handshake);
}

}  // namespace

// A libcurl share handle holding TLS sessions only, locked for the pool's threads.
class Transport::SessionShare {
 public:
  SessionShare() : share_(curl_share_init()) {
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    if (curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
      curl_share_cleanup(share_);
      share_ = nullptr;
    }
  }
  ~SessionShare() {
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  SessionShare(const SessionShare&) = delete;
  SessionShare& operator=(const SessionShare&) = delete;

  // Null when libcurl could not make one: each handle then keeps its own sessions.
  CURLSH* get() const { return share_; }

  // Whether a request through this share succeeded, so that it may hold a session.
  bool mayHoldSessions() const { return used_.load(std::memory_order_relaxed); }
  void noteSuccess() { used_.store(true, std::memory_order_relaxed); }

 private:
  static void lock(CURL*, curl_lock_data, curl_lock_access, void* self) {
    static_cast<SessionShare*>(self)->mu_.lock();
  }
  static void unlock(CURL*, curl_lock_data, void* self) {
    static_cast<SessionShare*>(self)->mu_.unlock();
  }

  std::mutex mu_;  // one lock for the few kinds of data libcurl takes under it
  CURLSH* share_;
  std::atomic<bool> used_{false};
};

Transport::Transport(std::shared_ptr<const TlsMaterial> tls, std::chrono::milliseconds limit)
    : tls_(std::move(tls)), requestLimit_(limit), sessions_(std::make_shared<SessionShare>()) {}

Transport::~Transport() {
  std::lock_guard lock(mu_);
  idle_.clear();
}

Transport::Pooled Transport::lease() const {
  Pooled pooled;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      pooled = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!pooled.handle) {
    pooled.handshake = std::make_unique<Handshake>(tls_.get());
    pooled.handle = std::make_unique<net::Handle>();
  }
  attach(pooled);
  return pooled;
}

void Transport::attach(Pooled& pooled) const {
  std::shared_ptr<SessionShare> current;
  {
    std::lock_guard lock(mu_);
    current = sessions_;
  }
  if (pooled.share == current || !pooled.handle->valid()) return;
  // Attaching leaves the earlier share, which may go once the handle no longer holds it.
  if (curl_easy_setopt(pooled.handle->easy(), CURLOPT_SHARE, current->get()) == CURLE_OK) {
    pooled.share = std::move(current);
  }
}

void Transport::giveBack(Pooled pooled) const {
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(pooled));
}

void Transport::forgetSessions(const std::shared_ptr<SessionShare>& share) const {
  std::lock_guard lock(mu_);
  if (sessions_ == share) sessions_ = std::make_shared<SessionShare>();
}

Result<HttpReply> Transport::perform(const Context& ctx, std::string_view method,
                                     const std::string& url,
                                     const std::optional<std::string>& body) const {
  std::string what = fmt::format("{} \"{}\"", method, url);
  if (!validMethod(method)) return Error(fmt::format("invalid method \"{}\"", method));
  if (Status st = checkURL(url); !st) return Error::wrap(what, st.error());

  const auto start = std::chrono::steady_clock::now();
  Pooled pooled = lease();
  Handshake* handshake = pooled.handshake.get();
  auto send = [&](std::chrono::milliseconds limit) {
    handshake->alerted = false;
    net::Request request{method, url, body, {.time = limit, .maxBody = kMaxReplyBody}};
    return net::perform(ctx, *pooled.handle, request,
                        [handshake](CURL* e) { return applyPolicy(e, handshake); });
  };
  Result<HttpReply> reply = send(requestLimit_);
  if (!reply && pooled.handle->lastResult() == CURLE_SSL_CONNECT_ERROR && handshake->alerted &&
      !ctx.done() && pooled.share && pooled.share->mayHoldSessions()) {
    // The server ended the handshake with an alert while a kept session may have been offered:
    // one that cannot resume (misconfigured, or restarted with other keys) may refuse the
    // session rather than ignore it. Nothing of the request went out, so it is sent once more
    // after a full handshake, with the sessions forgotten, instead of failing every reconnect
    // from now on. A server that is away sends no alert and gets no second try.
    forgetSessions(pooled.share);
    attach(pooled);
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    if (requestLimit_.count() <= 0) {
      reply = send(requestLimit_);
    } else if (spent < requestLimit_) {
      reply = send(requestLimit_ - spent);
    }
  }
  if (reply && pooled.share) pooled.share->noteSuccess();
  giveBack(std::move(pooled));
  if (!reply) {
    // A server that cannot be reached, fails the handshake or does not answer in time is away;
    // a request cut short by the caller says nothing about it.
    const Error& e = reply.error();
    const bool away =
        !ctx.done() && (e.is(ErrorKind::kUnavailable) || e.is(ErrorKind::kDeadlineExceeded));
    return Error::wrap(what, e, away ? ErrorKind::kUnavailable : ErrorKind::kOther);
  }
  return reply;
}

}  // namespace ivra::api::detail
