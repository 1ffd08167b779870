#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/console.h"
#include "platform/posix/posix.h"

namespace ivra::platform {
namespace {

// Puts the terminal's saved mode back however the read ends.
class EchoOff {
 public:
  explicit EchoOff(const termios& saved) : saved_(saved) {}
  // TCSANOW: anything typed after the line stays for the next reader.
  ~EchoOff() { ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_); }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  termios saved_;
};

}  // namespace

Result<std::string> readLineNoEcho(const std::function<void()>& prompt) {
  auto showPrompt = [&] {
    if (prompt) prompt();
  };
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) {
    int err = errno;
    showPrompt();
    return posix::errnoError(err);
  }
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  // TCSANOW rather than TCSAFLUSH: a line typed ahead of the prompt is the answer, not noise.
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
    int err = errno;
    showPrompt();
    return posix::errnoError(err);
  }
  EchoOff restore(saved);
  showPrompt();

  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return posix::errnoError(errno);
    }
    if (n == 0) {
      if (line.empty()) return Error("unexpected end of input");
      break;
    }
    if (c == '\n') break;
    if (c == '\r') continue;
    line += c;
  }
  return line;
}

bool stdinIsConsole() { return ::isatty(STDIN_FILENO) == 1; }

}  // namespace ivra::platform
