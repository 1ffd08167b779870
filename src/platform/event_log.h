// The system's own record of what the service did: on Windows the Application event log under the
// source "ivra-agent", with stable event ids a monitoring template can match; elsewhere nothing
// (under systemd the journal reads the priority prefixes of the service's standard error).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace ivra::platform {

// Stable: monitoring matches on these numbers, so they are never renumbered or reused.
enum class EventId : std::uint32_t {
  kStarted = 1000,
  kStopped = 1001,
  kBackupOk = 1100,
  kBackupFailed = 1101,
  kFilesUnread = 1102,
  kHookFailed = 1103,  // an after-backup hook; a before-backup one fails its job (1101)
  kBackupDeferred = 1104,
  kContactLost = 1200,
  kContactRestored = 1201,
  kCertificateExpiring = 1300,
  kCertificateExpired = 1301,
};

enum class EventSeverity { kError, kWarning, kInformation };

// The severity each event is written with, as docs/windows.md lists it for monitoring.
constexpr EventSeverity severityOf(EventId id) {
  switch (id) {
    case EventId::kBackupFailed:
    case EventId::kCertificateExpired:
      return EventSeverity::kError;
    case EventId::kFilesUnread:
    case EventId::kHookFailed:
    case EventId::kContactLost:
    case EventId::kCertificateExpiring:
      return EventSeverity::kWarning;
    case EventId::kStarted:
    case EventId::kStopped:
    case EventId::kBackupOk:
    case EventId::kBackupDeferred:
    case EventId::kContactRestored:
      break;
  }
  return EventSeverity::kInformation;
}

// Registers the event source for the executable at `exe` (whose message table formats the
// events); install calls it. Elsewhere a no-op.
Status registerEventSource(const std::string& exe);
// Removes the registration; uninstall calls it. A source that is not registered is no error.
Status unregisterEventSource();
// Writes one event with `text` as its only insertion string. Best effort: an event log that
// refuses the record never stops the agent. Elsewhere a no-op.
void writeEvent(EventId id, EventSeverity severity, std::string_view text);
// The same with the event log's answer, for a caller that wants to see a refusal. A text longer
// than one record can hold is cut (with "…" at the end) rather than refused.
Status reportEvent(EventId id, EventSeverity severity, std::string_view text);

}  // namespace ivra::platform
