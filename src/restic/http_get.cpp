#include "net/transfer.h"
#include "platform/defaults.h"
#include "restic/provision.h"

namespace ivra::restic::detail {
namespace {

using namespace std::chrono_literals;

// A release archive is some tens of MiB. These stop a server that sends without end, or so
// slowly that the start-up waiting for it would never end.
constexpr net::Limits kDownloadLimits{
    .time = 15min, .maxBody = std::size_t{256} << 20, .lowSpeedBytes = 1024, .lowSpeedTime = 60s};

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
std::string statusText(const net::Reply& reply) {
  if (reply.status.find(' ') != std::string::npos) return reply.status;
  std::string text = std::to_string(reply.statusCode);
  std::string_view reason = reasonPhrase(reply.statusCode);
  if (!reason.empty()) text += " " + std::string(reason);
  return text;
}

// The download's policy: the system's trust store with chain and host verified, the
// environment's proxy (https_proxy, no_proxy ...), redirects followed, never down to plain http.
Status applyPolicy(CURL* h, bool secure) {
  const std::pair<CURLoption, long> flags[] = {
      {CURLOPT_FOLLOWLOCATION, 1L},
      {CURLOPT_MAXREDIRS, 10L},
      {CURLOPT_SSL_VERIFYPEER, 1L},
      {CURLOPT_SSL_VERIFYHOST, 2L},
  };
  if (Status st = net::setOptions<long>(h, flags); !st) return st;
  if (Status st = net::setOption(h, CURLOPT_PROTOCOLS_STR, "http,https"); !st) return st;
  // The release host redirects to its file store; a redirect must not drop from https to plain
  // http, where the checksum list could be swapped along with the archive.
  if (Status st = net::setOption(h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
      !st) {
    return st;
  }
  if (platform::nativeCaStore()) {
    return net::setOption(h, CURLOPT_SSL_OPTIONS, long{CURLSSLOPT_NATIVE_CA});
  }
  return OkStatus();
}

}  // namespace

Result<std::string> httpGet(const Context& ctx, const std::string& url) {
  const std::string what = "GET " + url;
  net::Handle handle;
  net::Request request{"GET", url, std::nullopt, kDownloadLimits};
  const bool secure = url.rfind("https://", 0) == 0;
  auto reply =
      net::perform(ctx, handle, request, [secure](CURL* h) { return applyPolicy(h, secure); });
  if (!reply) return Error::wrap(what, reply.error());
  if (reply->statusCode != 200) return Error(what + ": " + statusText(*reply));
  return std::move(reply->body);
}

}  // namespace ivra::restic::detail
