/*
 * Starts programs with fork and exec, joins their standard output and error in one pipe, and reaps
 * them. Child::start prepares everything that needs memory before the fork and learns through a
 * second pipe whether exec worked. The Child it returns owns the pid and the read end of the
 * output pipe; -1 in either means that it is gone, which is what lets stop, wait and the
 * destructor follow one another. runChild puts start, readAll and wait under one deadline and
 * turns the exit status into a result.
 */
#include "child.h"

#include <absl/strings/str_split.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

extern char** environ;

namespace ivra::devserver {
namespace {

using Clock = std::chrono::steady_clock;

std::string errnoText(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// The dev server's environment with the procSpec's variables put in place of any of the same name.
std::vector<std::string> childEnvironment(const ChildSpec& procSpec) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // For PATH=/bin the name is PATH. An entry without '=' is taken as a name in full.
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : procSpec.env) replaced = replaced || k == name;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [k, v] : procSpec.env) env.push_back(k + "=" + v);
  return env;
}

// The pointers lead into the strings' own buffers, so the vector passed in must outlive them and
// stay unchanged. execve needs the null at the end.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Waits for the pid to end until the deadline; true when it was reaped.
bool reapUntil(pid_t pid, int& status, Clock::time_point deadline) {
  // The pause grows 2, 4, 8, 16, 32, 64 ms and then stays at 64, so short runs are noticed quickly
  // and long ones cost little.
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // Checked before the deadline, so a child that has already ended is reaped even with no time
    // left. Errors other than EINTR also end the wait, since there is then no child to wait for.
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(50)) pause *= 2;
  }
}

}  // namespace

Result<Child> Child::start(const ChildSpec& procSpec) {
  if (procSpec.argv.empty()) return Error("start child: no program");
  // Copied before the fork, because allocating memory in the child could deadlock on a lock that
  // another thread held at that moment.
  std::vector<std::string> args = procSpec.argv;
  std::vector<std::string> env = childEnvironment(procSpec);
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Error(errnoText("pipe", errno));
  int report[2];  // carries errno of a failed exec back to us; closed by a successful exec
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(out[0]);
    ::close(out[1]);
    return Error(errnoText("pipe", err));
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    for (int fd : {out[0], out[1], report[0], report[1]}) ::close(fd);
    return Error(errnoText("fork", err));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    sigset_t none;
    // The signal mask survives exec, so a signal blocked in the forking thread would stay blocked
    // in the program.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored signals stay ignored across exec. SIGTERM in particular must work for terminate().
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that dies after prctl. If it died earlier, the child
    // already has another parent and leaves here.
    if (::getppid() != parent) ::_exit(127);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    int keep = report[1];
    // Sockets of the servers are no business of the child.
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != keep) ::close(fd);
    }
    ::execve(argv[0], argv.data(), envp.data());
    // Kept at once, since write may change errno.
    int err = errno;
    ssize_t n = ::write(keep, &err, sizeof err);
    (void)n;
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(report[1]);
  int childErr = 0;
  ssize_t n;
  do {
    // A successful exec closes the last write end and the read returns 0; a failed one delivers a
    // whole int. The parent had to close its own write end first, or the read would never end.
    n = ::read(report[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    int status;
    ::waitpid(pid, &status, 0);
    ::close(out[0]);
    return Error(errnoText("start " + procSpec.argv[0], childErr));
  }
  Child c;
  c.pid_ = pid;
  c.out_ = out[0];
  return c;
}

// The source is emptied, so its destructor does not stop the process that has just moved.
Child::Child(Child&& other) noexcept : pid_(other.pid_), out_(other.out_) {
  other.pid_ = -1;
  other.out_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = other.pid_;
    out_ = other.out_;
    other.pid_ = -1;
    other.out_ = -1;
  }
  return *this;
}

Child::~Child() { stop(); }

void Child::closeOutput() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

bool Child::readAll(std::string& into, Clock::time_point deadline) {
  char buf[4096];
  while (out_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    // Waits at most a second per round; the loop works out the remaining time again.
    int r = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 1000)));
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of output and a read error are treated alike: the pipe is closed and the result is true.
    if (n <= 0) {
      closeOutput();
      break;
    }
    into.append(buf, static_cast<size_t>(n));
  }
  return true;
}

int Child::stop(std::chrono::milliseconds grace) {
  int status = terminate(grace);
  closeOutput();
  return status;
}

int Child::terminate(std::chrono::milliseconds grace) {
  if (pid_ < 0) return -1;
  int status = 0;
  // A child that has already ended is reaped here without a signal, and its own exit status is
  // returned.
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r != pid_) {
    ::kill(pid_, SIGTERM);
    if (!reapUntil(pid_, status, Clock::now() + grace)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  pid_ = -1;
  return status;
}

// Closes the output pipe on both paths, so the output has to be read before this call.
int Child::wait(Clock::time_point deadline) {
  if (pid_ < 0) return -1;
  int status = 0;
  if (reapUntil(pid_, status, deadline)) {
    pid_ = -1;
    closeOutput();
    return status;
  }
  return stop(std::chrono::milliseconds(500));
}

Result<std::string> runChild(const ChildSpec& procSpec, std::chrono::milliseconds timeout) {
  auto child = Child::start(procSpec);
  if (!child.ok()) return std::move(child).error();
  auto deadline = Clock::now() + timeout;
  std::string output;
  // Read before waiting, because a child that fills the pipe blocks until someone empties it. A
  // child that closes its output but runs on past the deadline is stopped by wait and reported by
  // its status, not as timed out.
  bool finished = child->readAll(output, deadline);
  int status = child->wait(deadline);
  // With 5000 bytes of output, the message carries the last 2000.
  std::string tail = output.size() > 2000 ? output.substr(output.size() - 2000) : output;
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
  if (!finished) return Error(procSpec.argv[0] + " timed out: " + tail);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ostringstream what;
    if (WIFEXITED(status)) {
      what << "exit status " << WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      what << "killed by signal " << WTERMSIG(status);
    } else {
      what << "ended abnormally";
    }
    return Error(procSpec.argv[0] + " failed (" + what.str() + "): " + tail);
  }
  return output;
}

Result<std::string> findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return name;
    return Error(name + ": not an executable file", ErrorKind::kNotFound);
  }
  const char* path = std::getenv("PATH");
  for (absl::string_view dir : absl::StrSplit(path != nullptr ? path : "", ':')) {
    // Empty and relative entries would depend on the current folder.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = std::string(dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return Error(name + ": executable file not found in PATH", ErrorKind::kNotFound);
}

}  // namespace ivra::devserver
