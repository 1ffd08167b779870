/*
 * Reads a holder's process id from lock-file text, giving 0 for empty, non-numeric, overflowing or
 * non-positive values, and reports refusals through an optional LockHolder.
 */
#include "platform/process_lock.h"

#include <charconv>

namespace ivra::platform::lockfile {

long holderPid(std::string_view written) {
  long pid = 0;
  auto [end, ec] = std::from_chars(written.data(), written.data() + written.size(), pid);
  return ec == std::errc() && pid > 0 ? pid : 0;
}

Error refuse(LockHolder* holder, bool held, long pid, Error e) {
  if (holder != nullptr) *holder = LockHolder{held, pid};
  return e;
}

}  // namespace ivra::platform::lockfile
