// The run lock on a data directory, held by another process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/process_lock.h"
#include "support/temp_dir.h"

namespace ivra::platform {
namespace {

constexpr uid_t kNobody = 65534;

// A child that holds a flock on `dir`, as `uid`, until it is told to go.
class Holder {
 public:
  Holder(const std::string& dir, uid_t uid) {
    int ready[2], go[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(go), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      if (uid != ::geteuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(2);
      int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(3);
      char c = 1;
      (void)!::write(ready[1], &c, 1);
      (void)!::read(go[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1) << "the holder did not take the lock";
    ::close(ready[0]);
  }
  ~Holder() {
    ::close(go_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
};

// An administrator's holder is another agent, named by its pid; any account may open the folder
// and lock it, and one that could not run the agent does not keep the agent from running.
TEST(FolderLock, HeldOnlyByAnAccountThatCouldRunTheAgent) {
  ASSERT_EQ(::geteuid(), 0u) << "this test holds the lock as another user";
  testing::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  {
    Holder other(tmp.path(), ::geteuid());
    LockHolder holder;
    auto lock = takeFolderLock(tmp.path(), &holder);
    ASSERT_FALSE(lock.ok());
    EXPECT_TRUE(holder.held);
    EXPECT_EQ(holder.pid, other.pid());
  }
  {
    Holder squatter(tmp.path(), kNobody);
    LockHolder holder;
    auto lock = takeFolderLock(tmp.path(), &holder);
    ASSERT_FALSE(lock.ok());
    EXPECT_FALSE(holder.held);
    EXPECT_EQ(lock.error().message(), tmp.path() + " is locked by process " +
                                          std::to_string(squatter.pid()) +
                                          " of uid 65534, not an agent's");
  }
  LockHolder holder;
  EXPECT_TRUE(takeFolderLock(tmp.path(), &holder).ok());
}

}  // namespace
}  // namespace ivra::platform
