/*
 * Sends the machine's enrollment request over a connection pinned to the server's fingerprint and
 * turns the JSON reply into a Bundle. A failure of the transfer, a reply that cannot be decoded
 * and a refusal by the server each end in an error of their own.
 */
#include "enroll/enroll.h"

#include "enroll/https.h"
#include "util/json.h"

namespace ivra::enroll {
namespace detail {

Status decodeBundle(const json::Value& v, json::Mode m, Bundle& out) {
  return json::decodeRecord(
      v, m,
      {json::field("ok", out.OK), json::field("error", out.Error),
       json::field("clientId", out.ClientID), json::field("certPem", out.CertPem),
       json::field("caPem", out.CaPem), json::field("repoUrl", out.RepoURL),
       json::field("repoNs", out.RepoNs)});
}

}  // namespace detail

Result<Bundle> Enroll(const std::string& serverURL, const std::string& fingerprint,
                      const std::string& username, const std::string& password,
                      const std::string& hostname, const std::string& allowedIP,
                      const std::string& csrPem, const std::vector<std::string>& backupPaths,
                      const Context& ctx, const Timing& timing) {
  json::Sorted req = json::Sorted::object();
  req["allowedIp"] = allowedIP;
  // No paths are sent as null, the form agent.json uses too.
  req["backupPaths"] = backupPaths.empty() ? json::Sorted(nullptr) : json::Sorted(backupPaths);
  req["csrPem"] = csrPem;
  req["hostname"] = hostname;
  req["password"] = password;
  req["username"] = username;

  auto reply = pinnedClient(fingerprint, timing.enrollLimit)
                   .send(ctx, "POST", serverURL + "/api/enroll", json::encode(req));
  // A fingerprint mismatch also ends here, before there is any body to judge.
  if (!reply) return std::move(reply).error();

  // The status code says nothing here: the server puts its verdict in the body.
  Bundle b;
  auto value = json::decodeWhole(reply->body);
  // A parse error and a record error merge into one status, so both are reported with the reply's
  // status and raw body.
  Status st = value ? detail::decodeBundle(*value, json::Mode::kStrict, b) : Status(value.error());
  if (!st) return Error("enroll: " + reply->status + ": " + reply->body);
  // OK starts out false, so a reply of null, which sets no field, counts as a rejection.
  if (!b.OK) return Error("enroll rejected: " + b.Error);
  return b;
}

}  // namespace ivra::enroll
