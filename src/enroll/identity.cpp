/*
 * Reads a server's identity over a connection that verifies nothing, decodes the JSON strictly and
 * adds the fingerprint of the certificate presented on that same connection, so all three values
 * come from one reply.
 */
#include "enroll/enroll.h"
#include "enroll/https.h"
#include "util/json.h"

namespace ivra::enroll {

Status detail::decodeIdentity(const json::Value& v, json::Mode m, Identity& out) {
  return json::decodeRecord(
      v, m, {json::field("product", out.Product), json::field("version", out.Version)});
}

Result<Identity> FetchIdentity(const std::string& serverURL, const Context& ctx,
                               const Timing& timing) {
  auto reply = unverifiedClient(timing.identityLimit).send(ctx, "GET", serverURL + "/api/identity");
  if (!reply) return std::move(reply).error();
  if (reply->statusCode != 200) return Error("identity: " + reply->status);

  auto value = json::decodeFirst(reply->body);
  if (!value) return std::move(value).error();
  Identity id;
  if (Status st = detail::decodeIdentity(*value, json::Mode::kStrict, id); !st) return st.error();

  // Checked only now, so that a plain-HTTP server still has its status and body judged first.
  if (reply->peerCertDer.empty()) return Error("no TLS certificate presented");
  // Computed here from the certificate's own bytes; decodeIdentity fills only Product and Version,
  // so the JSON cannot supply it.
  id.Fingerprint = certFingerprint(reply->peerCertDer);
  return id;
}

}  // namespace ivra::enroll
