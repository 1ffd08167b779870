/*
 * Reads when a certificate file runs out and turns the text of a failed write-server call into a
 * refusal kind and a sentence for people. The text is first sorted into a Refusal, and that value,
 * with an expiry time if one is known, then selects the explanation. Times are handled as absolute
 * instants and written in UTC, so the results do not depend on the machine's time zone. Nothing
 * here keeps state between calls.
 */
#include "agent/certificates.h"

#include <openssl/asn1.h>
#include <openssl/pem.h>

#include <array>
#include <ctime>
#include <utility>

#include "config/config.h"
#include "platform/fs.h"
#include "util/ossl.h"

namespace ivra::agent {

Result<absl::Time> certificateExpiry(const std::string& pemPath) {
  auto pem = platform::readFile(pemPath, config::kMaxFileBytes);
  if (!pem) return pem.error();
  // The BIO reads straight from pem's memory without copying it, so pem has to stay alive and
  // unchanged until the loop is done.
  ossl::BioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  if (!bio) return Error("out of memory");
  std::optional<absl::Time> earliest;
  while (ossl::X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    std::tm tm{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1) continue;
    // struct tm counts years from 1900 and months from 0: tm_year 125 with tm_mon 0 is January
    // 2025.
    absl::Time t = absl::FromCivil(absl::CivilSecond(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                                     tm.tm_hour, tm.tm_min, tm.tm_sec),
                                   absl::UTCTimeZone());
    // With several certificates in the file the soonest expiry wins, as a chain is only good until
    // its first member runs out.
    if (!earliest || t < *earliest) earliest = t;
  }
  // OpenSSL's error queue belongs to the thread, so an entry left here could be taken for the
  // failure of a later call.
  ERR_clear_error();  // the end of the file reads as an error
  if (!earliest) return Error("no certificate in " + pemPath);
  return *earliest;
}

Refusal classifyRefusal(const std::string& m) {
  auto has = [&m](const char* s) { return m.find(s) != std::string::npos; };
  // OpenSSL words a received alert as "<version> alert <description>".
  if (has("alert certificate expired")) return Refusal::kCertificateExpired;
  if (has("alert certificate revoked")) return Refusal::kCertificateRevoked;
  if (has("alert bad certificate") || has("alert certificate unknown") || has("alert unknown ca") ||
      has("alert certificate required") || has("alert unsupported certificate") ||
      has("alert access denied")) {
    return Refusal::kCertificateUnknown;
  }
  // The write-server's calls fail with "<call>: <status line>" ("commands: 403 Forbidden").
  static constexpr std::array<std::pair<const char*, Refusal>, 2> kStatuses = {
      {{"401", Refusal::kUnauthorized}, {"403", Refusal::kForbidden}}};
  std::size_t colon = m.find(": ");
  // In "commands: 403 Forbidden" the colon is at 8 and the first space at 9, so it passes; a space
  // or quote before the colon rules the text out.
  if (colon != std::string::npos && colon > 0 &&
      m.find_first_of(" \"", 0) >= colon) {  // one word of a call name before it, no transport
    std::string_view status = std::string_view(m).substr(colon + 2);
    for (const auto& [code, refusal] : kStatuses) {
      // The code must end the text or be followed by a space, so "4031" does not count as 403.
      if (status.substr(0, 3) == code && (status.size() == 3 || status[3] == ' ')) return refusal;
    }
  }
  return Refusal::kNone;
}

std::string refusalExplanation(Refusal refusal, const std::optional<absl::Time>& certExpiry) {
  constexpr const char* kRemedy = "; 'ivra-agent install' enrolls this machine again";
  switch (refusal) {
    case Refusal::kNone:
      return "";
    case Refusal::kCertificateExpired:
      return std::string("write-server refused this machine's certificate: it expired") +
             (certExpiry ? " on " + utcDate(*certExpiry) : std::string()) + kRemedy;
    case Refusal::kCertificateRevoked:
      return std::string("write-server refused this machine's certificate: it was revoked") +
             kRemedy;
    case Refusal::kCertificateUnknown:
      return std::string("write-server refused this machine's certificate: it does not know it") +
             kRemedy;
    case Refusal::kUnauthorized:
      return std::string("write-server refused this client (401 Unauthorized)") + kRemedy;
    case Refusal::kForbidden:
      return std::string(
                 "write-server refused this client (403 Forbidden): the machine may have "
                 "been removed on the server") +
             kRemedy;
  }
  return "";
}

std::string rfc3339(absl::Time t) {
  return absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", t, absl::UTCTimeZone());
}

std::optional<absl::Time> parseRfc3339(const std::string& text) {
  absl::Time t;
  std::string err;
  // Any UTC offset is accepted: "2025-01-01T02:00:00+02:00" gives the same instant as midnight
  // UTC.
  if (!absl::ParseTime(absl::RFC3339_full, text, &t, &err)) return std::nullopt;
  return t;
}

std::string utcDate(absl::Time t) { return absl::FormatTime("%Y-%m-%d", t, absl::UTCTimeZone()); }

}  // namespace ivra::agent
