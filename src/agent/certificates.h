// The client certificate's and the CA's expiry, and a write-server's refusal of this machine
// told apart from a write-server that cannot be reached.
#pragma once

#include <absl/time/civil_time.h>
#include <absl/time/time.h>

#include <optional>
#include <string>

#include "util/result.h"

namespace ivra::agent {

// The earliest end of validity ("notAfter") of the certificates in a PEM file: for the client
// certificate file its own, for a CA file the first of its authorities to expire.
Result<absl::Time> certificateExpiry(const std::string& pemPath);

enum class Refusal {
  kNone,                // not a refusal: the write-server could not be reached, or failed
  kCertificateExpired,  // the handshake was refused: the client certificate expired
  kCertificateRevoked,  // ... it was revoked
  kCertificateUnknown,  // ... the write-server does not accept it (unknown, bad, not sent)
  kUnauthorized,        // the write-server answered 401
  kForbidden,           // the write-server answered 403
};

// What an error of a write-server call says about it. The TLS alerts are those the server's
// TLS library sends and OpenSSL names in its message; the statuses are those of the calls'
// "<call>: <status>" errors.
Refusal classifyRefusal(const std::string& errorMessage);

// The line that says what a refusal means and what mends it, or "" for kNone. `certExpiry`
// (the client certificate's end of validity, when known) is named for an expired certificate.
std::string refusalExplanation(Refusal refusal, const std::optional<absl::Time>& certExpiry);

// "2026-12-31T22:43:11Z": a moment as RFC 3339 in UTC, to the second.
std::string rfc3339(absl::Time t);
// The reverse, for that form only (also with a fraction of a second or a numeric offset).
std::optional<absl::Time> parseRfc3339(const std::string& text);
// "2026-12-31": the day of a moment in UTC.
std::string utcDate(absl::Time t);

}  // namespace ivra::agent
