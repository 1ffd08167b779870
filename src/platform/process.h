// Child processes without a shell: an argument list passed unchanged, the agent's environment with
// overrides, standard input from the null device and no other inherited descriptor or handle,
// output read while the child runs, and an end (after an optional interrupt and grace) when the
// caller's context ends. On Windows every child belongs to the agent's job object, so none
// outlives the agent. Also the executable-path helpers that finding a program needs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/trust.h"
#include "util/context.h"
#include "util/result.h"

namespace ivra::platform {

// How much of the machine a child may take from its other work.
enum class Priority {
  kNormal,  // the agent's own
  // Gives way to the machine's own work: on Linux nice 19 and the lowest best-effort I/O level
  // (never raised above what the agent has), on Windows the below-normal priority class and low
  // I/O priority. The child has it from its start, and every thread and process it starts too.
  kBackground,
};

// What to start. `program` is a path and is never searched for; each element of `args` reaches
// the child as exactly one argument (after the program itself), whatever it holds.
struct ProcessSpec {
  std::string program;
  std::vector<std::string> args;
  // Set in the child's environment after the agent's own variables. A variable of the agent
  // whose name equals one of these without regard to letter case is left out, so the override
  // is the only one the child sees. Values may be secrets: they never appear in an error.
  std::vector<std::pair<std::string, std::string>> env;
  // Variables of the agent left out of the child's environment (names without regard to case).
  std::vector<std::string> unsetEnv = {};
  // When the context ends, zero kills the child at once. Otherwise the child is first asked to
  // stop (SIGINT; on Windows a CTRL_BREAK to its own process group, where the agent has a console
  // to send it through) and killed only if it is still running this long after; its output is
  // read meanwhile. Time for restic to remove its lock.
  std::chrono::milliseconds interruptGrace = {};
  Priority priority = Priority::kNormal;
  // The child and everything it starts form a group of their own (a process group on POSIX, a
  // job object of its own on Windows): the interrupt and the kill of a context's end reach the
  // whole group, and whatever the child leaves running in it when it ends is killed then.
  bool ownGroup = false;
  // The checked file to start (openTrusted): the child runs exactly that file, whatever
  // `program` names by then, and `program` is only its first argument and the name in errors.
  // POSIX: started through /proc/self/fd (which must be mounted), by a link named as the program
  // in a private folder under /tmp kept while the child runs, so the system shows the child
  // under its own name; the child keeps the file's O_PATH descriptor as its descriptor 3 and
  // the folder's as 4, since a script's interpreter opens the script through them, and a
  // script's $0 is then /proc/self/fd/4/<name>, not its path. Windows: the handle is held,
  // sharing neither writing nor deleting, until the child has been created.
  std::shared_ptr<const TrustedProgram> trusted = {};
  // Without `trusted`: `program` is opened with openTrusted here and that file started, or
  // nothing is started and the error is openTrusted's.
  bool trustedOnly = false;
};

// Where the child's standard error goes.
enum class StderrMode {
  kCapture,  // its last kOutputTail bytes into ProcessOutcome::err, read alongside standard output
  kMerge,    // into the same pipe as standard output, so both keep their order of arrival
  kDiscard,  // to the null device
};

struct ProcessIO {
  // Called on the calling thread for each line of standard output, without its line feed
  // (a carriage return before it is kept); a last line without a line feed is delivered too.
  // Unset: the last kOutputTail bytes of standard output go into ProcessOutcome::out instead.
  std::function<void(std::string_view)> onLine;
  StderrMode stderrMode = StderrMode::kCapture;
  // With StderrMode::kCapture, called the same way for each line of standard error (on the
  // calling thread, in the order of arrival); the tail in ProcessOutcome::err is kept as well.
  std::function<void(std::string_view)> onErrLine = {};
};

// The line buffer starts at kLineBufferStart bytes and grows up to kMaxLine, the longest line
// that is delivered. A longer line is dropped as a whole (counted in ProcessOutcome::droppedLines)
// and reading carries on after its line feed, so the child is never left blocked on the pipe.
inline constexpr std::size_t kLineBufferStart = std::size_t{1} << 20;
inline constexpr std::size_t kMaxLine = std::size_t{8} << 20;

// What is kept of collected output: its last 64 KiB, starting at a line start where one falls
// inside them, so a child that writes without end costs bounded memory and the last lines (what
// an error message quotes) are there.
inline constexpr std::size_t kOutputTail = std::size_t{64} << 10;

struct ProcessOutcome {
  // The exit code. A child ended because the context ended reports 1 (whether the interrupt or
  // the kill ended it), as it does on Windows.
  int exitCode = 0;
  // The child was ended because the context was cancelled or its deadline passed.
  bool canceled = false;
  // Non-zero when the child was ended by this signal (not through the context); exitCode is
  // then -1. Always 0 on Windows.
  int signal = 0;
  std::string out;  // the tail of standard output, when no line callback was given
  std::string err;  // the tail of standard error with StderrMode::kCapture
  std::size_t droppedLines = 0;

  bool success() const { return exitCode == 0 && signal == 0 && !canceled; }
  // "exit status N", or "killed by signal N" for a child that a signal ended on its own.
  std::string describe() const {
    if (signal != 0) return "killed by signal " + std::to_string(signal);
    if (exitCode < 0) {
      // A Windows NTSTATUS such as 0xc0000005 reads better in hexadecimal.
      char buf[32];
      std::snprintf(buf, sizeof buf, "exit status 0x%08x", static_cast<unsigned>(exitCode));
      return buf;
    }
    return "exit status " + std::to_string(exitCode);
  }
};

// Runs the program to its end. An error means it could not be started (or its pipes could not be
// made); every way the child itself ends is a ProcessOutcome. When ctx is cancelled or its
// deadline passes the child is ended (see ProcessSpec::interruptGrace) and reaped before this
// returns.
Result<ProcessOutcome> runProcess(const Context& ctx, const ProcessSpec& procSpec,
                                  const ProcessIO& io = {});

// Full path of the running executable.
Result<std::string> executablePath();

// Looks `name` up in the folders of PATH (on Windows also with the endings PATHEXT lists) and
// returns the first executable regular file found. A name holding a separator is checked as it
// stands. The current folder is never searched, nor are relative PATH entries.
// Not found: an ErrorKind::kNotFound error.
Result<std::string> lookPath(const std::string& name);

// Gives an existing file the mode of an executable program (0755); nothing to do on Windows.
Status makeExecutable(const std::string& path);

// The system's wording of an error number that a child reports as a number (an errno value on
// POSIX, a Win32 error code on Windows), with a lower-case first letter: "permission denied".
std::string systemErrorText(long code);

}  // namespace ivra::platform
