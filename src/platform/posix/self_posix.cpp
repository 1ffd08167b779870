#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/fs.h"
#include "platform/self.h"

namespace ivra::platform {

std::int64_t currentPid() { return static_cast<std::int64_t>(::getpid()); }

bool processAlive(std::int64_t pid) {
  if (pid <= 0 || pid != static_cast<std::int64_t>(static_cast<pid_t>(pid))) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;  // it exists, it is only not ours to signal
}

bool stderrIsJournal() {
  // systemd sets "<device>:<inode>" of the stream it connected; a descriptor inherited further
  // (a shell started from the service) may be something else by now, so both must match.
  const std::string stream = getEnv("JOURNAL_STREAM");
  unsigned long long dev = 0, ino = 0;
  if (stream.empty() || std::sscanf(stream.c_str(), "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

}  // namespace ivra::platform
