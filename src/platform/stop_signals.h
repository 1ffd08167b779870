// The requests to end the process turned into calls of a function on a thread of its own, so
// that the agent can stop in order instead of being ended where it stands. POSIX: SIGTERM (a
// service manager, kill, a container's stop), SIGINT (Ctrl+C) and SIGHUP (the terminal went
// away). A handler is installed for each, so they stop the process even where their default
// action would be ignored, as for the first process of a PID namespace (PID 1 in a container).
// Windows: the console's Ctrl+C, Ctrl+Break and close events.
#pragma once

#include <functional>
#include <memory>

#include "util/result.h"

namespace ivra::platform {

class StopSignalWatch {
 public:
  // Installs the handlers and blocks the signals in the calling thread, so that the threads it
  // starts afterwards leave them to the watch; from then on each of them calls onStop (with the
  // signal's number, or the console event's on Windows) on the watch's thread, one call at a
  // time. One watch at a time in a process. Child processes started with platform/process.h get
  // a clear mask.
  static Result<std::unique_ptr<StopSignalWatch>> start(std::function<void(int signal)> onStop);

  // Puts back the handlers that were there before, ends the watch's thread and gives the thread
  // it runs on (the one that started the watch) its signal mask back; calls of onStop have
  // finished when this returns.
  ~StopSignalWatch();

  StopSignalWatch(const StopSignalWatch&) = delete;
  StopSignalWatch& operator=(const StopSignalWatch&) = delete;

  struct Impl;

 private:
  explicit StopSignalWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ivra::platform
