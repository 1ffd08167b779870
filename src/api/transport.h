// The HTTPS transport of a Client: mutual TLS against the write-server's CA alone, a pool of
// connections shared by every thread that uses the Client, and requests that end at once when
// their context does.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/tls_material.h"
#include "net/transfer.h"
#include "util/context.h"
#include "util/result.h"

namespace ivra::api {

namespace detail {

// The largest reply the write-server may send: a command list of some thousand commands with
// their parameters stays far below it; a server that sends without end fails the request.
inline constexpr std::size_t kMaxReplyBody = std::size_t{64} << 20;

struct Handshake;

class Transport {
 public:
  Transport(std::shared_ptr<const TlsMaterial> tls, std::chrono::milliseconds requestLimit);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends one request. `body`, when given, goes out as application/json with a Content-Length.
  // Fails on a bad method or URL (nothing sent), on any transport or TLS failure, on the time
  // limit, on a reply body beyond kMaxReplyBody and when ctx ends; any HTTP reply, whatever its
  // status, is a success.
  Result<HttpReply> perform(const Context& ctx, std::string_view method, const std::string& url,
                            const std::optional<std::string>& body) const;

 private:
  class SessionShare;
  // A handle of the pool with the session share it is attached to and what its TLS layer
  // reports, both of which its connections may use as long as they live.
  struct Pooled {
    std::shared_ptr<SessionShare> share;
    std::unique_ptr<Handshake> handshake;
    std::unique_ptr<net::Handle> handle;  // last: it goes first
  };
  Pooled lease() const;
  void giveBack(Pooled pooled) const;
  // Attaches the handle to the pool's current session share.
  void attach(Pooled& pooled) const;
  // Drops the sessions of `share` by putting a fresh share in its place (unless that happened
  // already); handles move to the new one as they are leased.
  void forgetSessions(const std::shared_ptr<SessionShare>& share) const;

  std::shared_ptr<const TlsMaterial> tls_;
  std::chrono::milliseconds requestLimit_;
  mutable std::mutex mu_;
  // The TLS sessions the write-server handed out, shared by every handle of the pool, so a
  // reconnect (after an outage, or from a second handle) resumes one with an abbreviated
  // handshake instead of a full one.
  mutable std::shared_ptr<SessionShare> sessions_;
  // Idle handles, each with the connections it keeps open. A request takes one for its whole
  // duration, so there are as many as requests ever ran at the same time.
  mutable std::vector<Pooled> idle_;
};

}  // namespace detail
}  // namespace ivra::api
