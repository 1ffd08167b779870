#include "api/transport.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdio>
#include <stop_token>

namespace ivra::api::detail {

struct Transport::Slot {
  CURLM* multi = nullptr;  // owns the connections this slot keeps open
  CURL* easy = nullptr;
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

namespace {

using Clock = std::chrono::steady_clock;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Runs for every new TLS connection: the pair from New is the only client certificate and the
// roots from the CA file the only trust anchors, whatever curl or the system would default to.
CURLcode setupSslCtx(CURL*, void* sslctx, void* userptr) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  const auto* tls = static_cast<const TlsMaterial*>(userptr);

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

struct Exchange {
  std::string statusLine;  // status part of the last status line seen
  std::string body;
};

size_t onHeader(char* data, size_t size, size_t n, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line (after a redirect or an interim 1xx reply) starts a new reply.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    ex->statusLine = std::string(rest);
    ex->body.clear();
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* userp) {
  static_cast<Exchange*>(userp)->body.append(data, size * n);
  return size * n;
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

struct HeaderList {
  curl_slist* list = nullptr;
  void add(const char* h) { list = curl_slist_append(list, h); }
  ~HeaderList() { curl_slist_free_all(list); }
};

}  // namespace

Transport::Transport(std::shared_ptr<const TlsMaterial> tls, std::chrono::milliseconds limit)
    : tls_(std::move(tls)), requestLimit_(limit) {
  globalInit();
}

Transport::~Transport() = default;

std::unique_ptr<Transport::Slot> Transport::lease() const {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto slot = std::move(idle_.back());
      idle_.pop_back();
      return slot;
    }
  }
  auto slot = std::make_unique<Slot>();
  slot->multi = curl_multi_init();
  slot->easy = curl_easy_init();
  if (slot->multi == nullptr || slot->easy == nullptr) return nullptr;
  return slot;
}

void Transport::giveBack(std::unique_ptr<Slot> slot) const {
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(slot));
}

Result<HttpReply> Transport::perform(const Context& ctx, std::string_view method,
                                     const std::string& url,
                                     const std::optional<std::string>& body) const {
  std::string what = fmt::format("{} \"{}\"", method, url);
  auto fail = [&](Error cause) { return Error::wrap(what, std::move(cause)); };

  if (!validMethod(method)) return Error(fmt::format("invalid method \"{}\"", method));
  if (Status st = checkURL(url); !st) return fail(st.error());

  // The request ends at the earlier of the caller's deadline and the request time limit.
  auto start = Clock::now();
  auto end = start + requestLimit_;
  bool endIsDeadline = false;
  if (auto dl = ctx.deadline(); dl && *dl <= end) {
    end = *dl;
    endIsDeadline = true;
  }
  if (Status st = ctx.err(); !st) return fail(st.error());
  long timeoutMs =
      std::max<long>(1, std::chrono::ceil<std::chrono::milliseconds>(end - start).count());

  std::unique_ptr<Slot> slot = lease();
  if (!slot) return fail(Error("cannot create an HTTP handle"));
  CURL* e = slot->easy;
  CURLM* m = slot->multi;

  Exchange ex;
  char errbuf[CURL_ERROR_SIZE] = {0};
  HeaderList headers;
  headers.add("Expect:");  // no 100-continue round trip before larger bodies

  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Following a redirect must never leave TLS.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // The environment's proxy settings are ignored: "" disables any proxy, "*" bypasses all.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  if (curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, setupSslCtx) != CURLE_OK ||
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<TlsMaterial*>(tls_.get())) != CURLE_OK) {
    return fail(Error("the HTTP library cannot configure TLS (libcurl without OpenSSL)"));
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMs);

  if (body) {
    headers.add("Content-Type: application/json");
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  } else if (method == "POST") {
    headers.add("Content-Type:");  // an empty POST has no content type
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);

  CURLcode result = CURLE_OK;
  bool finished = false;
  bool cancelled = false;
  if (curl_multi_add_handle(m, e) != CURLM_OK) return fail(Error("cannot start the request"));
  {
    // Cancellation wakes the poll below at once; the callback is gone before the slot is
    // handed to another request.
    std::stop_callback wake(ctx.token(), [m] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
          finished = true;
          result = msg->data.result;
        }
      }
      if (finished) break;
      if (ctx.cancelled()) {
        cancelled = true;
        break;
      }
      // curl shortens the wait to its own timers (including the time limit).
      mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
        break;
      }
    }
  }
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  curl_multi_remove_handle(m, e);
  // Drop pointers into this frame before the slot outlives it.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  giveBack(std::move(slot));

  if (finished && result == CURLE_OK) {
    HttpReply reply;
    reply.statusCode = static_cast<int>(code);
    reply.status = std::move(ex.statusLine);
    reply.body = std::move(ex.body);
    return reply;
  }
  if (cancelled) return fail(Error("context canceled", ErrorKind::kCanceled));
  if (result == CURLE_OPERATION_TIMEDOUT) {
    if (endIsDeadline)
      return fail(Error("context deadline exceeded", ErrorKind::kDeadlineExceeded));
    return fail(
        Error(fmt::format("request time limit of {} ms exceeded ({})", requestLimit_.count(),
                          errbuf[0] ? errbuf : curl_easy_strerror(result)),
              ErrorKind::kDeadlineExceeded));
  }
  return fail(Error(errbuf[0] ? errbuf : curl_easy_strerror(result)));
}

}  // namespace ivra::api::detail
