// POSIX only: the signals that ask the process to end (SIGTERM from a service manager, SIGINT
// from a console) turned into calls of a function on a thread of its own, so that a service can
// stop in order instead of being ended where it stands.
#pragma once

#include <functional>
#include <memory>

#include "util/result.h"

namespace ivra::platform {

class StopSignalWatch {
 public:
  // Installs the handlers and blocks the two signals in the calling thread, so that the threads
  // it starts afterwards leave them to the watch; from then on each SIGTERM or SIGINT calls
  // onStop (with the signal's number) on the watch's thread, one call at a time. One watch at a
  // time in a process. Child processes started with platform/process.h get a clear mask.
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
