#include "platform/event_log.h"

namespace ivra::platform {

// The journal already receives the service's standard error with its priorities.
Status registerEventSource(const std::string&) { return OkStatus(); }
Status unregisterEventSource() { return OkStatus(); }
void writeEvent(EventId, EventSeverity, std::string_view) {}

}  // namespace ivra::platform
