#include "enroll/https.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <string_view>
#include <utility>

#include "net/transfer.h"
#include "util/sha256.h"

namespace ivra::enroll {
namespace {

constexpr std::string_view kMismatch = "server certificate fingerprint mismatch";

// What one transfer learns along the way; lives on the stack of send() for the whole transfer.
struct Transfer {
  const std::optional<std::string>* pin = nullptr;
  std::string peerCertDer;
  bool pinMatched = false;
  bool pinMismatch = false;
  bool refused = false;    // the request hook stopped an unchecked connection
  bool plainHttp = false;  // the first record the server sent began like an HTTP reply
  bool firstRecordSeen = false;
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

// Sees the header of every TLS record read, before OpenSSL judges it: a server that answers the
// handshake with "HTTP/1.1 400 ..." is a plain HTTP server on the port, which the error should
// say instead of OpenSSL's "wrong version number".
void onTlsMessage(int writing, int, int contentType, const void* buf, size_t len, SSL*, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  if (writing != 0 || contentType != SSL3_RT_HEADER || t->firstRecordSeen) return;
  t->firstRecordSeen = true;
  t->plainHttp = len >= 5 && std::string_view(static_cast<const char*>(buf), 5) == "HTTP/";
}

CURLcode onSslContext(CURL*, void* sslctx, void* arg) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  auto* t = static_cast<Transfer*>(arg);
  // With a pin, a failed check must abort the handshake, which OpenSSL does only in peer
  // verification mode; without one, the mode libcurl chose (none) stays.
  if (t->pin->has_value()) SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, checkPeer, arg);
  SSL_CTX_set_msg_callback(ctx, onTlsMessage);
  SSL_CTX_set_msg_callback_arg(ctx, arg);
  return CURLE_OK;
}

// Runs after the connection (and its handshake) is up and before the request is written: a
// second gate, so that no path through the TLS layer that skipped the check (a resumed session,
// a certificate-less suite) can ever carry the request out.
int beforeRequest(void* arg, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(arg);
  if (t->pin->has_value() && !t->pinMatched) {
    t->refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// Enrollment's policy: no proxy (whatever the environment says), no redirects followed, no TLS
// session reuse, TLS 1.2 at least; the chain and host name are never verified, the pin (when
// there is one) is checked instead by the hooks above.
Status applyPolicy(CURL* h, Transfer& t) {
  const bool pinned = t.pin->has_value();
  const std::pair<CURLoption, long> flags[] = {
      // A redirect is answered as it is: following one could carry the enrollment's password to
      // another address, and an identity from elsewhere would not be the one asked for.
      {CURLOPT_FOLLOWLOCATION, 0L},      {CURLOPT_SSLVERSION, long{CURL_SSLVERSION_TLSv1_2}},
      {CURLOPT_SSL_VERIFYPEER, 0L},      {CURLOPT_SSL_VERIFYHOST, 0L},
      {CURLOPT_SSL_SESSIONID_CACHE, 0L},
  };
  if (Status st = net::setOptions<long>(h, flags); !st) return st;
  const std::pair<CURLoption, const char*> texts[] = {
      {CURLOPT_PROTOCOLS_STR, pinned ? "https" : "http,https"},
      {CURLOPT_PROXY, ""},  // an empty proxy switches off every proxy, the environment's too
      {CURLOPT_NOPROXY, "*"},
  };
  if (Status st = net::setOptions<const char*>(h, texts); !st) return st;
  if (Status st = net::setOption(h, CURLOPT_SSL_CTX_FUNCTION, onSslContext); !st) return st;
  if (Status st = net::setOption(h, CURLOPT_SSL_CTX_DATA, &t); !st) return st;
  if (Status st = net::setOption(h, CURLOPT_PREREQFUNCTION, beforeRequest); !st) return st;
  return net::setOption(h, CURLOPT_PREREQDATA, &t);
}

}  // namespace

std::string certFingerprint(std::string_view der) { return sha256Hex(der); }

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
  const std::string where = std::string(method) + " " + net::shownURL(url);
  auto fail = [&](std::string_view what) { return Error(where + ": " + std::string(what)); };

  auto scheme = net::urlScheme(url);
  if (!scheme) return fail(scheme.error().message());
  if (*scheme != "https" && (pin_.has_value() || *scheme != "http")) {
    if (pin_.has_value()) return fail(std::string(kMismatch) + " (no TLS on the connection)");
    return fail("unsupported protocol scheme \"" + *scheme + "\"");
  }

  Transfer t;
  t.pin = &pin_;
  net::Handle handle;
  net::Request request{method, url, body, {.time = limit_, .maxBody = kMaxReplyBody}};
  Result<HttpReply> reply =
      net::perform(ctx, handle, request, [&t](CURL* h) { return applyPolicy(h, t); });
  if (t.pinMismatch || (!reply && t.refused)) return fail(kMismatch);
  if (!reply && t.plainHttp) {
    return fail("the server answered in plain HTTP: this port does not speak TLS");
  }
  if (!reply) return Error::wrap(where, reply.error());
  reply->peerCertDer = std::move(t.peerCertDer);
  return reply;
}

}  // namespace ivra::enroll
