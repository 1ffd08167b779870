#include "enroll/https.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <stop_token>

namespace ivra::enroll {
namespace {

constexpr std::string_view kMismatch = "server certificate fingerprint mismatch";

// CURL and CURLM are both void, so each handle kind gets a deleter of its own.
struct EasyFree {
  void operator()(CURL* p) const { curl_easy_cleanup(p); }
};
struct MultiFree {
  void operator()(CURLM* p) const { curl_multi_cleanup(p); }
};
struct CurlFree {
  void operator()(curl_slist* p) const { curl_slist_free_all(p); }
  void operator()(CURLU* p) const { curl_url_cleanup(p); }
};
using EasyPtr = std::unique_ptr<CURL, EasyFree>;
using MultiPtr = std::unique_ptr<CURLM, MultiFree>;
using ListPtr = std::unique_ptr<curl_slist, CurlFree>;
using UrlPtr = std::unique_ptr<CURLU, CurlFree>;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one transfer learns along the way; lives on the stack of send() for the whole transfer.
struct Transfer {
  const std::optional<std::string>* pin = nullptr;
  std::string peerCertDer;
  bool pinMatched = false;
  bool pinMismatch = false;
  std::string statusText;
  std::string body;
};

std::string derOf(X509* cert) {
  unsigned char* buf = nullptr;
  int n = i2d_X509(cert, &buf);
  if (n <= 0) return "";
  std::string der(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return der;
}

// Replaces OpenSSL's chain verification for the whole handshake. The store's certificate is the
// first one the server sent; whatever follows it plays no part.
int checkPeer(X509_STORE_CTX* store, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  t->peerCertDer = leaf != nullptr ? derOf(leaf) : std::string();
  if (!t->pin->has_value()) return 1;
  if (!t->peerCertDer.empty() && certFingerprint(t->peerCertDer) == **t->pin) {
    t->pinMatched = true;
    return 1;
  }
  t->pinMatched = false;
  t->pinMismatch = true;
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

CURLcode onSslContext(CURL*, void* sslctx, void* arg) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  auto* t = static_cast<Transfer*>(arg);
  // With a pin, a failed check must abort the handshake, which OpenSSL does only in peer
  // verification mode; without one, the mode libcurl chose (none) stays.
  if (t->pin->has_value()) SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, checkPeer, arg);
  return CURLE_OK;
}

// Runs after the connection (and its handshake) is up and before the request is written: a
// second gate, so that no path through the TLS layer that skipped the check (a resumed session,
// a certificate-less suite) can ever carry the request out.
int beforeRequest(void* arg, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(arg);
  if (t->pin->has_value() && !t->pinMatched) return CURL_PREREQFUNC_ABORT;
  return CURL_PREREQFUNC_OK;
}

size_t onHeader(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  std::string_view line(data, size * n);
  // Every status line (an interim 100 included) replaces the one before: the last one answers.
  if (line.substr(0, 5) == "HTTP/") {
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    t->statusText.assign(rest);
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* arg) {
  static_cast<Transfer*>(arg)->body.append(data, size * n);
  return size * n;
}

// The URL as shown in errors: any password in it is dropped.
std::string shownURL(const std::string& url) {
  UrlPtr u(curl_url());
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return url;
  }
  char* pw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_PASSWORD, &pw, 0) != CURLUE_OK) return url;
  curl_free(pw);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return "(url)";
  std::string s(out);
  curl_free(out);
  return s;
}

// The lower-case scheme of a URL that libcurl accepts, or an error for one it does not; no
// scheme is ever guessed.
Result<std::string> schemeOf(const std::string& url) {
  UrlPtr u(curl_url());
  if (!u) return Error("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Error(curl_url_strerror(rc));
  char* scheme = nullptr;
  rc = curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  if (rc != CURLUE_OK) return Error(curl_url_strerror(rc));
  std::string s(scheme);
  curl_free(scheme);
  std::transform(s.begin(), s.end(), s.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
  return s;
}

}  // namespace

std::string certFingerprint(std::string_view der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

HttpsClient unverifiedClient(std::chrono::milliseconds limit) {
  return HttpsClient(limit, std::nullopt);
}

HttpsClient pinnedClient(std::string fingerprint, std::chrono::milliseconds limit) {
  return HttpsClient(limit, std::move(fingerprint));
}

Result<HttpReply> HttpsClient::send(const Context& ctx, std::string_view method,
                                    const std::string& url,
                                    const std::optional<std::string>& body) const {
  // Every error names the request: "POST https://host:port/api/enroll: <what went wrong>".
  const std::string where = std::string(method) + " " + shownURL(url);
  auto fail = [&](std::string_view what, ErrorKind kind = ErrorKind::kOther) {
    return Error(where + ": " + std::string(what), kind);
  };

  auto scheme = schemeOf(url);
  if (!scheme) return fail(scheme.error().message());
  if (*scheme != "https" && (pin_.has_value() || *scheme != "http")) {
    if (pin_.has_value()) return fail(std::string(kMismatch) + " (no TLS on the connection)");
    return fail("unsupported protocol scheme \"" + *scheme + "\"");
  }
  if (auto st = ctx.err(); !st) return Error::wrap(where, st.error());

  globalInit();
  EasyPtr easy(curl_easy_init());
  MultiPtr multi(curl_multi_init());
  if (!easy || !multi) return fail("cannot create HTTP client");

  Transfer t;
  t.pin = &pin_;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, pin_.has_value() ? "https" : "http,https");
  // A redirect is answered as it is: following one could carry the enrollment's password to
  // another address, and an identity from elsewhere would not be the one asked for.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy switches off every proxy, including the environment's.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit_.count()));
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &t);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, beforeRequest);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  ListPtr headers;
  if (body) {
    headers.reset(curl_slist_append(headers.release(), "Content-Type: application/json"));
    // Without this libcurl holds larger bodies back for a 100 Continue that may never come.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
    if (!headers) return fail("cannot create HTTP client");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  }

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return fail("cannot create HTTP client");

  CURLcode result = CURLE_OK;
  bool finished = false;
  {
    // A cancel from another thread interrupts the poll at once.
    CURLM* m = multi.get();
    std::stop_callback wake(ctx.token(), [m] { curl_multi_wakeup(m); });
    while (!ctx.done()) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(m, h);
        return fail(curl_multi_strerror(mc));
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (finished) break;
      // Waits end early for libcurl's own timers and for a wake-up from the cancel above (one
      // that comes before the poll starts is kept for it), so no shorter rhythm is needed.
      int waitMs = static_cast<int>(std::min<long long>(limit_.count(), 1 << 30));
      if (auto dl = ctx.deadline()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - Context::Clock::now());
        waitMs = static_cast<int>(std::clamp<long long>(left.count(), 0, waitMs));
      }
      mc = curl_multi_poll(m, nullptr, 0, waitMs, nullptr);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(m, h);
        return fail(curl_multi_strerror(mc));
      }
    }
  }
  curl_multi_remove_handle(multi.get(), h);

  if (t.pinMismatch) return fail(kMismatch);
  // The loop only stops unfinished once the context has ended, and an ended context stays so.
  if (!finished) return Error::wrap(where, ctx.err().error());
  if (result != CURLE_OK) {
    if (pin_.has_value() && !t.pinMatched && result == CURLE_ABORTED_BY_CALLBACK) {
      return fail(kMismatch);
    }
    std::string what = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(result);
    return fail(what, result == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kDeadlineExceeded
                                                         : ErrorKind::kOther);
  }

  HttpReply reply;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.statusText = std::move(t.statusText);
  reply.body = std::move(t.body);
  reply.peerCertDer = std::move(t.peerCertDer);
  return reply;
}

}  // namespace ivra::enroll
