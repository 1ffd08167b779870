// The one HTTP transfer loop of the agent. Every HTTPS client (the write-server's, enrollment's
// and the restic download) hands a libcurl handle with its own policy set (which roots it
// trusts, pinning, redirects, proxies) to `perform`, which owns what they all share: the
// handle's life, the request's method and body, reading the reply, the time and size limits,
// and a wait that ends at once when the caller's context does.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "net/reply.h"
#include "util/context.h"
#include "util/result.h"

namespace ivra::net {

struct Request;

// A libcurl easy handle together with the multi handle that drives it. The connections it
// opened stay with it between requests, so a client that keeps its handles keeps its
// connections.
class Handle {
 public:
  Handle();
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // False when libcurl could not make the handles (out of memory).
  bool valid() const { return easy_ != nullptr && multi_ != nullptr; }
  CURL* easy() const { return easy_; }
  CURLM* multi() const { return multi_; }
  // libcurl's own result of the last transfer `perform` drove to its end (CURLE_OK also when
  // it never started one), for a client that treats some failures in its own way.
  CURLcode lastResult() const { return lastResult_; }

 private:
  friend Result<Reply> perform(const Context&, Handle&, const Request&,
                               const std::function<Status(CURL*)>&);
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  CURLcode lastResult_ = CURLE_OK;
};

struct Limits {
  // The whole request, connection and reply included; zero means only the context limits it.
  std::chrono::milliseconds time{0};
  // The longest reply body read; a longer one fails the request. Zero means no limit.
  std::size_t maxBody = 0;
  // A transfer slower than lowSpeedBytes per second for lowSpeedTime fails; zero: no check.
  long lowSpeedBytes = 0;
  std::chrono::seconds lowSpeedTime{0};
};

struct Request {
  std::string_view method;  // an RFC 9110 token; checked by the caller
  const std::string& url;
  // Sent as application/json with its length. Without one a POST is sent with an empty body
  // and no content type.
  const std::optional<std::string>& body;
  Limits limits;
};

Error optionError(CURLoption option, CURLcode rc);

// Sets one option and says which one failed: a libcurl that lacks an option the agent relies on
// (a pinning hook, a protocol restriction) must make the request fail, never run without it.
template <typename T>
Status setOption(CURL* easy, CURLoption option, T value) {
  CURLcode rc = curl_easy_setopt(easy, option, value);
  return rc == CURLE_OK ? OkStatus() : optionError(option, rc);
}

// Sets each option of a list in turn; the first that cannot be set fails the lot.
template <typename T>
Status setOptions(CURL* easy, std::span<const std::pair<CURLoption, T>> options) {
  for (const auto& [option, value] : options) {
    if (Status st = setOption(easy, option, value); !st) return st;
  }
  return OkStatus();
}

// Sets the client's policy on a handle that `perform` has just reset.
using Policy = std::function<Status(CURL* easy)>;

// Runs one request on `handle`: resets it, lets `policy` set the client's options, sends the
// request and reads the reply. Any HTTP reply, whatever its status, is a success. Fails with the
// context's own error when ctx is cancelled or its deadline passes, with a kDeadlineExceeded
// error naming the time limit when that passes first, on a body beyond maxBody, and with
// libcurl's description of any transport or TLS failure (an ErrorKind::kUnavailable error).
// Errors carry no request name: each client says which request failed in its own words.
Result<Reply> perform(const Context& ctx, Handle& handle, const Request& request,
                      const Policy& policy);

// A Retry-After value: whole seconds, or an HTTP date taken against `now` (a date past gives
// zero). Anything else, a negative number among it, gives nothing. Waits beyond a day count as a
// day; no caller waits that long anyway.
std::optional<std::chrono::milliseconds> parseRetryAfter(std::string_view value,
                                                         std::chrono::system_clock::time_point now);

// The scheme of an absolute URL in lower case, or libcurl's reason why it is not one. No
// scheme is guessed for a URL without one.
Result<std::string> urlScheme(const std::string& url);

// The URL with any password it carries dropped, for error texts.
std::string shownURL(const std::string& url);

}  // namespace ivra::net
