/*
 * Whole-file and folder helpers that call the system directly and turn a failure into an Error
 * naming the step, the path and the reason. They share no state. Replacement goes through a fixed
 * temporary name, so writers of the same path must take turns.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ivra::devserver {

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int err = errno;
    return Error("open " + path + ": " + std::strerror(err),
                 err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther);
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Status writeFileAtomic(const std::string& path, const std::string& data, mode_t mode) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error("create " + tmp + ": " + std::strerror(errno));
  ::fchmod(fd, mode);
  // One write may take fewer bytes than asked: of 10 bytes, 4 may go first, then the other 6 from
  // offset 4. Empty data skips the loop and leaves an empty file.
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close and unlink may overwrite errno.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Error("write " + tmp + ": " + std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Error("write " + tmp + ": " + std::strerror(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Error("rename " + tmp + ": " + std::strerror(err));
  }
  return OkStatus();
}

Status makeDirs(const std::string& path, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Error("create " + path + ": " + ec.message());
  // Creation is subject to the umask and leaves an existing folder's mode alone; chmod sets the
  // exact mode in both cases.
  if (::chmod(path.c_str(), mode) != 0) return Error("chmod " + path + ": " + std::strerror(errno));
  return OkStatus();
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace ivra::devserver
