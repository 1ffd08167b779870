// First contact with the server: its identity and certificate fingerprint, the machine's key and
// signing request, and the enrollment request sent over a connection pinned to that fingerprint.
#pragma once

#include <string>
#include <vector>

#include "util/context.h"
#include "util/json.h"
#include "util/result.h"
#include "util/timing.h"

namespace ivra::enroll {

// The server's answer to /api/identity.
struct Identity {
  std::string Product;
  std::string Version;
  // Of the certificate the server presented on the connection that answered; never read from
  // the reply body.
  std::string Fingerprint;
};

// The server's answer to /api/enroll.
struct Bundle {
  bool OK = false;
  std::string Error;
  std::string ClientID;
  std::string CertPem;
  std::string CaPem;
  std::string RepoURL;
  std::string RepoNs;
};

// What GenerateCSR makes: both as PEM text, lines of 64 characters, each ending in a line feed.
struct KeyAndRequest {
  std::string KeyPem;  // "RSA PRIVATE KEY" (PKCS #1)
  std::string CsrPem;  // "CERTIFICATE REQUEST" (PKCS #10)
};

// GET <serverURL>/api/identity without verifying the server's certificate, so that the operator
// can be shown its fingerprint to trust. No proxy; the whole request is bounded by
// timing.identityLimit and by ctx. Errors: the transport's own, "identity: <status text>" for a
// status other than 200, the JSON decoder's, or "no TLS certificate presented".
Result<Identity> FetchIdentity(const std::string& serverURL,
                               const Context& ctx = Context::background(),
                               const Timing& timing = Timing{});

// A fresh 2048-bit RSA key and a SHA-256 signing request whose subject is only the common name.
Result<KeyAndRequest> GenerateCSR(const std::string& commonName);

// POST <serverURL>/api/enroll over a connection that is accepted only when the server's own
// certificate has exactly `fingerprint`; on any other certificate the TLS handshake fails with
// "server certificate fingerprint mismatch" before a byte of the request (which carries the
// password) is sent. The reply is judged by its JSON body alone, whatever the status:
// "enroll: <status text>: <body>" when it is not one JSON object (or null) followed only by white
// space, "enroll rejected: <error>" unless ok is true. Bounded by timing.enrollLimit and ctx.
Result<Bundle> Enroll(const std::string& serverURL, const std::string& fingerprint,
                      const std::string& username, const std::string& password,
                      const std::string& hostname, const std::string& allowedIP,
                      const std::string& csrPem, const std::vector<std::string>& backupPaths,
                      const Context& ctx = Context::background(), const Timing& timing = Timing{});

namespace detail {

// The two replies' records from their decoded bodies (both are read strictly); the identity's
// Fingerprint is left alone.
Status decodeIdentity(const json::Value& v, json::Mode m, Identity& out);
Status decodeBundle(const json::Value& v, json::Mode m, Bundle& out);

}  // namespace detail
}  // namespace ivra::enroll
