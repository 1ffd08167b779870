#include "enroll/enroll.h"
#include "enroll/https.h"
#include "util/json.h"

namespace ivra::enroll {

Result<Identity> FetchIdentity(const std::string& serverURL, const Context& ctx,
                               const Timing& timing) {
  auto reply = unverifiedClient(timing.identityLimit).send(ctx, "GET", serverURL + "/api/identity");
  if (!reply) return std::move(reply).error();
  if (reply->statusCode != 200) return Error("identity: " + reply->status);

  auto value = json::decodeFirst(reply->body);
  if (!value) return std::move(value).error();
  Identity id;
  Status st =
      json::decodeRecord(*value, json::Mode::kStrict,
                         {json::field("product", id.Product), json::field("version", id.Version)});
  if (!st) return st.error();

  // Checked only now, so that a plain-HTTP server still has its status and body judged first.
  if (reply->peerCertDer.empty()) return Error("no TLS certificate presented");
  id.Fingerprint = certFingerprint(reply->peerCertDer);
  return id;
}

}  // namespace ivra::enroll
