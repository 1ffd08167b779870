#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>

#include "restic/provision.h"

namespace ivra::restic::detail {
namespace {

struct EasyFree {
  void operator()(CURL* p) const { curl_easy_cleanup(p); }
};
struct MultiFree {
  void operator()(CURLM* p) const { curl_multi_cleanup(p); }
};

struct Reply {
  std::string statusLine;  // the last one: redirects bring several
  std::string body;
};

size_t onBody(char* data, size_t size, size_t n, void* arg) {
  static_cast<Reply*>(arg)->body.append(data, size * n);
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* arg) {
  std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    static_cast<Reply*>(arg)->statusLine = line;
  }
  return size * n;
}

std::string_view reasonPhrase(long code) {
  switch (code) {
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// "404 Not Found": the code and the reason the server gave; HTTP/2 sends no reason, so the
// usual phrase stands in.
std::string statusText(long code, const std::string& statusLine) {
  std::string text = std::to_string(code);
  std::string_view reason;
  // "HTTP/1.1 404 Not Found": the reason is what follows the second blank.
  auto sp1 = statusLine.find(' ');
  if (sp1 != std::string::npos) {
    auto sp2 = statusLine.find(' ', sp1 + 1);
    if (sp2 != std::string::npos) reason = std::string_view(statusLine).substr(sp2 + 1);
  }
  if (reason.empty()) reason = reasonPhrase(code);
  if (!reason.empty()) text += " " + std::string(reason);
  return text;
}

}  // namespace

Result<std::string> httpGet(const Context& ctx, const std::string& url) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const std::string what = "GET " + url;

  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
  if (!easy || !multi) return Error(what + ": cannot initialise the HTTP client");
  CURL* h = easy.get();
  Reply reply;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // The release host redirects to its file store; a redirect must not drop from https to plain
  // http, where the checksum list could be swapped along with the archive.
  bool secure = url.rfind("https://", 0) == 0;
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
  curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  // No CURLOPT_PROXY: libcurl takes the proxy from the environment (https_proxy, no_proxy ...).

  CURLM* m = multi.get();
  curl_multi_add_handle(m, h);
  CURLcode result = CURLE_OK;
  bool finished = false;
  {
    std::stop_callback wake(ctx.token(), [m] { curl_multi_wakeup(m); });
    for (;;) {
      if (ctx.done()) break;
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(m, h);
        return Error(what + ": " + curl_multi_strerror(mc));
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (finished || running == 0) break;
      int waitMs = 1000;
      if (auto dl = ctx.deadline()) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(*dl - Context::Clock::now());
        waitMs = static_cast<int>(std::clamp<long long>(ms.count(), 0, waitMs));
      }
      mc = curl_multi_poll(m, nullptr, 0, waitMs, nullptr);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(m, h);
        return Error(what + ": " + curl_multi_strerror(mc));
      }
    }
  }
  curl_multi_remove_handle(m, h);
  if (!finished) {
    Status why = ctx.err();
    if (!why) return Error::wrap(what, why.error());
    return Error(what + ": transfer ended without a result");
  }
  if (result != CURLE_OK) {
    std::string reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result);
    return Error(what + ": " + reason);
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) return Error(what + ": " + statusText(code, reply.statusLine));
  return std::move(reply.body);
}

}  // namespace ivra::restic::detail
