// A real local account of its own for a test, made with useradd and removed with userdel: the
// unprivileged user who must not be able to make root run their program. POSIX only; needs root.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace ivra::testing {

class LocalAccount {
 public:
  // Makes a system account without a home or a login shell, named after `prefix` and the pid.
  explicit LocalAccount(const std::string& prefix);
  ~LocalAccount();
  LocalAccount(const LocalAccount&) = delete;
  LocalAccount& operator=(const LocalAccount&) = delete;

  // False (with why()) when the account could not be made: not root, or no useradd.
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

  // Runs `body` in a child process that has become this account (groups dropped) and returns
  // the child's pid; the child exits 0 when `body` returns true, 1 otherwise.
  pid_t start(const std::function<bool()>& body) const;
  // The same, waited for: whether `body` returned true.
  bool run(const std::function<bool()>& body) const;

 private:
  bool ok_ = false;
  std::string why_, name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace ivra::testing
