// The agent's only way of talking to the write-server's JSON API: an HTTPS client with mutual
// TLS, made once from the configuration and shared by every thread of the agent.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "config/config.h"
#include "net/reply.h"
#include "restic/stats.h"
#include "util/context.h"
#include "util/json.h"
#include "util/result.h"
#include "util/timing.h"

namespace ivra::api {

using HttpReply = net::Reply;

namespace detail {
class Transport;
struct TlsMaterial;
}  // namespace detail

// Succeeds only for an https URL. The repository password and every command travel on the
// write-server's connection, so it is never plain http, whatever a server or a file says.
Status RequireHttps(const std::string& writeBaseURL);

// Immutable after New; every method may be called from several threads at once. Connections
// are kept open and reused between requests.
class Client {
 public:
  // Reads the client key pair (CertPath, KeyPath) and the CA file (CAPath); contacts nobody.
  // Fails with "load client cert/key: ...", "read CA: ..." or "invalid CA certificate", and on a
  // WriteBaseURL that is not https (see RequireHttps); any other bad value fails the first
  // request.
  static Result<std::shared_ptr<const Client>> New(const config::Config& cfg,
                                                   const Timing& timing = {});

  // The same with the client key pair and the CA given as PEM text: an enrollment before (or
  // after) its files exist, such as one install withdraws or replaces. `cfg` supplies only
  // WriteBaseURL.
  struct Pem {
    std::string cert, key, ca;
  };
  static Result<std::shared_ptr<const Client>> New(const config::Config& cfg, const Pem& pem,
                                                   const Timing& timing = {});

  struct Private;  // only New makes a Client
  Client(const Private&, std::string base, std::unique_ptr<detail::Transport> hc);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& base() const { return base_; }

  // Sends one request to base() + path (plain concatenation). A body is sent as compact JSON
  // with Content-Type application/json; without one there is no body and no Content-Type. Any
  // HTTP reply is a success; transport and TLS failures, the request time limit and the end of
  // ctx are errors. Meant for the operations below.
  Result<HttpReply> doRequest(const Context& ctx, std::string_view method,
                              std::string_view path) const;
  Result<HttpReply> doRequest(const Context& ctx, std::string_view method, std::string_view path,
                              const json::Sorted& body) const;
  Result<HttpReply> doRequest(const Context& ctx, std::string_view method, std::string_view path,
                              const json::Value& body) const;

  // The write-server operations. Status texts in errors are the reply's, e.g. "start job: 409
  // Conflict"; transport errors pass up unchanged.

  // The repository password: the whole body of a 200 reply, unchanged.
  Result<std::string> Password(const Context& ctx) const;
  Result<ScheduleReply> Schedule(const Context& ctx) const;
  // The pending commands in the order received.
  Result<std::vector<Command>> Commands(const Context& ctx) const;
  // status "done" with a result, or "error" with a null result and the error text.
  Status ReportCommand(const Context& ctx, const std::string& commandID, const std::string& status,
                       const json::Value& result, const std::string& errorText) const;
  // Status "done" with a result that is already JSON text (written with the wire rules), for
  // results too large to build as a tree first. The report is written around the text in place,
  // so text with some 64 bytes of spare capacity is sent without a copy.
  Status ReportDoneEncoded(const Context& ctx, const std::string& commandID,
                           std::string resultJson) const;
  // storageID is sent only when not empty.
  Result<StartResult> StartJob(const Context& ctx, const std::string& kind,
                               const std::string& storageID) const;
  Status Leave(const Context& ctx) const;
  // Any status is decoded leniently; what cannot be read stays empty.
  Result<RepoMount> Estimate(const Context& ctx, const std::string& kind,
                             const std::string& storageID) const;
  // The waiting flag; 403 is "forbidden storage".
  Result<bool> Mount(const Context& ctx, const std::string& storageID) const;
  Status Release(const Context& ctx, const std::string& storageID) const;
  // The abort flag; 404 (the server no longer knows the job) means abort.
  Result<bool> Keepalive(const Context& ctx, const std::string& jobID) const;
  // status "ok" or "error"; stats always sent whole.
  Status EndJob(const Context& ctx, const std::string& jobID, const std::string& status,
                const restic::Stats& stats, const std::string& errorText) const;

 private:
  static Result<std::shared_ptr<const Client>> make(const std::string& writeBaseURL,
                                                    std::shared_ptr<detail::TlsMaterial> tls,
                                                    const std::string& caPem, const Timing& timing);
  Result<HttpReply> send(const Context& ctx, std::string_view method, std::string_view path,
                         const std::optional<std::string>& body) const;

  std::string base_;
  std::unique_ptr<detail::Transport> hc_;
};

}  // namespace ivra::api
