// The start-up settings of every command, taken in a forked copy of the test so that the test
// process itself stays as it was.
#include "platform/hardening.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/process.h"

namespace ivra::platform {
namespace {

// Runs `report` in a forked child and returns what it wrote.
template <typename F>
std::string inForkedChild(F report) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string text = report();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(fds[0]);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  return text;
}

// After hardening no core dump can be written: the process is not dumpable and its core-size
// limit is zero, soft and hard, in itself and in a program it starts (as restic is started).
TEST(HardenProcess, NoCoreDumpInTheProcessOrItsChildren) {
  std::string report = inForkedChild([] {
    Status st = hardenProcess();
    if (!st) return "hardenProcess: " + st.error().message();
    rlimit core{};
    ::getrlimit(RLIMIT_CORE, &core);
    std::string r = "dumpable " + std::to_string(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0)) + ", core " +
                    std::to_string(core.rlim_cur) + "/" + std::to_string(core.rlim_max);
    ProcessSpec shell{"/bin/sh", {"-c", "echo \"$(ulimit -S -c)/$(ulimit -H -c)\""}, {}};
    auto child = runProcess(Context::background(), shell);
    r += ", child core " + (child ? child->out : child.error().message());
    return r;
  });
  EXPECT_EQ(report, "dumpable 0, core 0/0, child core 0/0\n");
}

}  // namespace
}  // namespace ivra::platform
