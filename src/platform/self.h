// What the running agent tells about itself to a later process (health): its process id, and
// whether the process that wrote a record still runs; and whether its standard error is the
// journal's stream.
#pragma once

#include <cstdint>

namespace ivra::platform {

// This process's id.
std::int64_t currentPid();

// Whether a process with this id runs now. A process of another user that this one may not
// signal or open still counts as running; an id of zero or below never does.
bool processAlive(std::int64_t pid);

// Whether standard error is connected to the systemd journal (the stream the service manager
// named in JOURNAL_STREAM), so that a priority prefix at the start of a line reaches it as the
// entry's priority. Never on Windows.
bool stderrIsJournal();

}  // namespace ivra::platform
