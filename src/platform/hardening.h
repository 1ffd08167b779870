// What every command of the agent sets for its own process before anything else.
#pragma once

#include "util/result.h"

namespace ivra::platform {

// Keeps secrets (the repository password, the private key, the administrator's password) out
// of crash dumps. Linux: the process becomes non-dumpable (no core file; other processes of the
// same user can no longer attach to it or read its memory) and its core-size limit, soft and
// hard, becomes zero, which every child (restic) inherits across exec. Windows: no crash dialog
// and no error-reporting prompt (the error mode, which children inherit). Each step is tried;
// the first failure is returned.
Status hardenProcess();

// Ignores SIGPIPE for the whole process: a write to a pipe or socket whose reader has gone fails
// with EPIPE (and is dropped by the log) instead of ending the agent. Children start with the
// default disposition again. Nothing to do on Windows.
void ignoreBrokenPipe();

}  // namespace ivra::platform
