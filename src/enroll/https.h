// The one-shot HTTPS clients of enrollment. Internal to the subsystem (and its tests).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "net/reply.h"
#include "util/context.h"
#include "util/result.h"

namespace ivra::enroll {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits, no separators.
std::string certFingerprint(std::string_view der);

using HttpReply = net::Reply;

// The largest reply read from a server that is not yet trusted (its identity) or only pinned
// (the enrollment reply): both are a few KiB of JSON and certificates.
inline constexpr std::size_t kMaxReplyBody = std::size_t{1} << 20;

// One request per call, on a connection of its own: no proxy (whatever the environment says),
// no redirects followed, no TLS session reuse, TLS 1.2 at least, HTTP/1.1. The server's chain and
// host name are never verified; with a pin, the handshake instead fails unless the first
// certificate's fingerprint equals the pin exactly. A reply body beyond kMaxReplyBody fails.
class HttpsClient {
 public:
  // `body`, when given, is sent with Content-Type application/json.
  Result<HttpReply> send(const Context& ctx, std::string_view method, const std::string& url,
                         const std::optional<std::string>& body = std::nullopt) const;

 private:
  friend HttpsClient unverifiedClient(std::chrono::milliseconds limit);
  friend HttpsClient pinnedClient(std::string fingerprint, std::chrono::milliseconds limit);
  HttpsClient(std::chrono::milliseconds limit, std::optional<std::string> pin)
      : limit_(limit), pin_(std::move(pin)) {}

  std::chrono::milliseconds limit_;
  std::optional<std::string> pin_;
};

// Accepts any certificate (and plain HTTP) and reports the one presented.
HttpsClient unverifiedClient(std::chrono::milliseconds limit);

// Connects only to a server whose first certificate has exactly this fingerprint; plain HTTP is
// refused, since it presents no certificate at all.
HttpsClient pinnedClient(std::string fingerprint, std::chrono::milliseconds limit);

}  // namespace ivra::enroll
