#include "support/local_account.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace ivra::testing {
namespace {

// Runs a system tool with its arguments, its output discarded; true when it exits 0.
bool tool(const std::string& program, const std::vector<std::string>& args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

LocalAccount::LocalAccount(const std::string& prefix)
    : name_(prefix + std::to_string(::getpid() % 100000)) {
  if (::geteuid() != 0) {
    why_ = "making a second account needs root";
    return;
  }
  (void)tool("/usr/sbin/userdel", {name_});  // left by a test that was killed
  if (!tool("/usr/sbin/useradd", {"--system", "--no-create-home", "--user-group", "--shell",
                                  "/usr/sbin/nologin", name_})) {
    why_ = "useradd " + name_ + " failed";
    return;
  }
  const struct passwd* pw = ::getpwnam(name_.c_str());
  if (pw == nullptr) {
    why_ = "no account " + name_ + " after useradd";
    return;
  }
  uid_ = pw->pw_uid;
  gid_ = pw->pw_gid;
  ok_ = true;
}

LocalAccount::~LocalAccount() {
  if (ok_) (void)tool("/usr/sbin/userdel", {name_});
}

pid_t LocalAccount::start(const std::function<bool()>& body) const {
  pid_t pid = ::fork();
  if (pid == 0) {
    bool ok = ::setgroups(0, nullptr) == 0 && ::setgid(gid_) == 0 && ::setuid(uid_) == 0 && body();
    ::_exit(ok ? 0 : 1);
  }
  return pid;
}

bool LocalAccount::run(const std::function<bool()>& body) const {
  pid_t pid = start(body);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace ivra::testing
