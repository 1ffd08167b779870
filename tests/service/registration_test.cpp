// The agent is never made the root service from a place where someone else could replace it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "service/service.h"
#include "support/agent_exe.h"
#include "support/temp_dir.h"

namespace ivra::service {
namespace {

constexpr uid_t kNobody = 65534;

const std::string kInstead =
    "; put ivra-agent where only root can change it, such as /usr/local/bin or /opt/ivra-agent, "
    "and run it from there";

TEST(CheckServiceProgram, TheProgramAndEveryFolderAboveIt) {
  ASSERT_EQ(::geteuid(), 0u) << "this test hands files to another user";
  struct Case {
    const char* name;
    std::function<void(const std::string& dir, const std::string& exe)> arrange;
    std::string why;  // after "<path>"; "" for accepted
    bool aboutFolder = false;
    bool aboutAbove = false;  // about the folder above the program's
  } cases[] = {
      {"root's, in root's folders", [](auto&, auto&) {}, ""},
      {"a folder others may write (a download or temporary folder)",
       [](auto& dir, auto&) { ::chmod(dir.c_str(), 0777); },
       " is writable by group or others (mode 0777)", true},
      // Emptied at boot, after which anyone may make the program's folder anew.
      {"root's folder in a sticky folder others may write, as in /tmp",
       [](auto& dir, auto&) { ::chmod((dir + "/..").c_str(), 01777); },
       " is writable by group or others (mode 1777)", true, true},
      {"the program of another user",
       [](auto&, auto& exe) { (void)::chown(exe.c_str(), kNobody, 0); },
       " is owned by uid 65534, not root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp(testing::kRootOnlyParent);
    const std::string dir = tmp.file("bin"), exe = dir + "/ivra-agent";
    ASSERT_TRUE(platform::makeDirs(dir, 0755).ok());
    ASSERT_TRUE(platform::writeFile(exe, "x", 0755).ok());
    ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
    c.arrange(dir, exe);
    Status st = CheckServiceProgram(exe);
    if (c.why.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st.ok());
    const std::string what = c.aboutAbove    ? "folder " + tmp.path()
                             : c.aboutFolder ? "folder " + dir
                                             : exe;
    EXPECT_EQ(st.error().message(), "refusing to register " + exe +
                                        " as the service, which runs as root: " + what + c.why +
                                        kInstead);
  }
}

const std::string kKeepData =
    "; keep the data directory where only root can change it, such as the default "
    "/var/lib/Ivra/Agent (ProgramData unset)";

// The service reads agent.json from its data directory at every start, long after install.
TEST(CheckServiceDataDir, NoFolderOnTheWayOthersMayWrite) {
  ASSERT_EQ(::geteuid(), 0u) << "this test hands folders to another user";
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> arrange;
    std::string why;  // after "folder <root>"; "" for accepted
  } cases[] = {
      {"root's folders, the data directory not made yet", [](auto&) {}, ""},
      {"root's folders, the data directory there",
       [](auto& r) { ::mkdir((r + "/data").c_str(), 0755); }, ""},
      {"a sticky folder others may write, as /tmp", [](auto& r) { ::chmod(r.c_str(), 01777); },
       " is writable by group or others (mode 1777)"},
      {"a data directory another user made beforehand",
       [](auto& r) {
         ::mkdir((r + "/data").c_str(), 0755);
         (void)::chown((r + "/data").c_str(), kNobody, kNobody);
       },
       "/data is owned by uid 65534, not root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp(testing::kRootOnlyParent);
    const std::string root = tmp.path();
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    c.arrange(root);
    const std::string dir = root + "/data";
    Status st = CheckServiceDataDir(dir);
    if (c.why.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(),
              "refusing to register the service, which runs as root, with the data directory " +
                  dir + ": folder " + root + c.why + kKeepData);
  }
}

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs `exe` with `args`, nothing on standard input, no systemctl on PATH (so a registration
// that went ahead all the same would write nothing), and ProgramData in `scratch`.
Outcome run(const std::string& exe, const std::vector<std::string>& args,
            const std::string& scratch) {
  const std::string out = scratch + "/out", err = scratch + "/err";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("ProgramData", (scratch + "/data").c_str(), 1);
    ::setenv("PATH", (scratch + "/no-tools").c_str(), 1);
    if (!std::freopen("/dev/null", "r", stdin) || !std::freopen(out.c_str(), "w", stdout) ||
        !std::freopen(err.c_str(), "w", stderr)) {
      ::_exit(127);
    }
    std::vector<std::string> copy = args;
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  Outcome o;
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) o.status = WEXITSTATUS(status);
  if (auto text = platform::readFile(out); text) o.out = *text;
  if (auto text = platform::readFile(err); text) o.err = *text;
  return o;
}

// The real agent, copied where anyone may write, sticky or not: both ways of registering it
// refuse before any question, contact or file; without a service to register, install goes ahead.
TEST(Registration, RefusedFromAFolderOthersMayWrite) {
  for (mode_t mode : {0777, 01777}) {
    SCOPED_TRACE(mode);
    testing::TempDir tmp(testing::kRootOnlyParent);
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    const std::string open = tmp.file("downloads"), exe = open + "/ivra-agent";
    ASSERT_TRUE(platform::makeDirs(open, 0755).ok());
    auto bytes = platform::readFile(IVRA_AGENT_EXE);
    ASSERT_TRUE(bytes.ok());
    ASSERT_TRUE(platform::writeFile(exe, *bytes, 0755).ok());
    ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(open.c_str(), mode), 0);
    const std::string refused = "error: refusing to register " + exe +
                                " as the service, which runs as root: folder " + open +
                                " is writable by group or others (mode " +
                                (mode == 0777 ? "0777" : "1777") + ")" + kInstead + "\n";

    const std::vector<std::string> server = {
        "--server", "https://127.0.0.1:9", "--yes", "--username", "u", "--password", "p"};
    std::vector<std::string> install = {"install"};
    install.insert(install.end(), server.begin(), server.end());
    for (const auto& args : {std::vector<std::string>{"svc-install"}, install}) {
      SCOPED_TRACE(args.front());
      Outcome o = run(exe, args, tmp.path());
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.err.substr(o.err.find("error: ")), refused);
      EXPECT_EQ(o.out, "");
      EXPECT_FALSE(platform::statNoFollow(tmp.file("data"))->exists);
    }

    // A trial without the service, from a temporary folder, still goes ahead.
    install.push_back("--no-service");
    Outcome o = run(exe, install, tmp.path());
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("error: cannot reach server https://127.0.0.1:9"), std::string::npos)
        << o.err;
  }
}

// The agent where only root can write it, its data directory below a sticky folder others may
// write (ProgramData under /tmp): the service is refused, naming the data directory.
TEST(Registration, RefusedWithADataDirectoryBelowAFolderOthersMayWrite) {
  testing::TempDir tmp(testing::kRootOnlyParent);
  ASSERT_EQ(::chmod(tmp.path().c_str(), 01777), 0);
  const std::string data = tmp.file("data") + "/Ivra/Agent";
  const std::string refused =
      "error: refusing to register the service, which runs as root, with the data directory " +
      data + ": folder " + tmp.path() + " is writable by group or others (mode 1777)" + kKeepData +
      "\n";
  for (const std::string command : {"svc-install", "install"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args = {command};
    if (command == "install") {
      args.insert(args.end(), {"--server", "https://127.0.0.1:9", "--yes", "--username", "u",
                               "--password", "p"});
    }
    Outcome o = run(IVRA_AGENT_EXE, args, tmp.path());
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.substr(o.err.find("error: ")), refused);
    EXPECT_FALSE(platform::statNoFollow(tmp.file("data"))->exists);
  }
}

}  // namespace
}  // namespace ivra::service
