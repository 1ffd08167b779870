/*
 * Turns off core dumps for the process and lets a write to a closed pipe fail with EPIPE instead
 * of ending it.
 */
#include <sys/resource.h>

#include <csignal>

#include "platform/hardening.h"
#include "platform/posix/posix.h"

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace ivra::platform {

Status hardenProcess() {
  // Both steps are tried even if one fails; the earliest error is returned.
  Status first = OkStatus();
#ifdef __linux__
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) first = posix::errnoError(errno, "prctl");
#endif
  rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0 && first.ok()) {
    first = posix::errnoError(errno, "setrlimit");
  }
  return first;
}

void ignoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace ivra::platform
