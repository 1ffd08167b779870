#include "platform/event_log.h"

// Nothing to register or write: under systemd the journal takes each line's priority from the
// prefix on the service's standard error.
namespace ivra::platform {

Status registerEventSource(const std::string&) { return OkStatus(); }
Status unregisterEventSource() { return OkStatus(); }
void writeEvent(EventId, EventSeverity, std::string_view) {}
Status reportEvent(EventId, EventSeverity, std::string_view) { return OkStatus(); }

}  // namespace ivra::platform
