// The built executable, run as a user would run it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs the agent with `args`, ProgramData set to `programData`, and stdin from /dev/null.
Outcome runAgent(const std::vector<std::string>& args, const std::string& programData,
             const std::string& scratch) {
  std::string outPath = scratch + "/stdout", errPath = scratch + "/stderr";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("ProgramData", programData.c_str(), 1);
    FILE* o = std::freopen(outPath.c_str(), "w", stdout);
    FILE* e = std::freopen(errPath.c_str(), "w", stderr);
    FILE* i = std::freopen("/dev/null", "r", stdin);
    if (!o || !e || !i) ::_exit(127);
    std::vector<char*> argv;
    std::string exe = IVRA_AGENT_EXE;
    argv.push_back(exe.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  Outcome r;
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  r.out = slurp(outPath);
  r.err = slurp(errPath);
  return r;
}

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ivra-entry-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    pd_ = dir_ + "/pd";
    fs::create_directories(pd_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  Outcome run(const std::vector<std::string>& args) { return runAgent(args, pd_, dir_); }
  std::string dir_, pd_;
};

const char* kUsage = "usage: ivra-agent {install|run|status|leave|uninstall|version}\n";

TEST_F(EntryTest, UsageAndVersion) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;
    const char* err;
  } cases[] = {
      {{}, 2, "", kUsage},
      {{"INSTALL"}, 2, "", kUsage},
      {{"Outcome"}, 2, "", kUsage},
      {{"stat"}, 2, "", kUsage},
      {{"version", "extra", "words"}, 0, "ivra-agent 1.1.2\n", ""},
      {{"--version"}, 0, "ivra-agent 1.1.2\n", ""},
      {{"-v"}, 0, "ivra-agent 1.1.2\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(EntryTest, StatusBeforeAndAfterEnrollment) {
  Outcome before = run({"status"});
  EXPECT_EQ(before.status, 0);
  EXPECT_EQ(before.out, "status: not enrolled\n");

  ivra::config::Config c;
  c.ClientID = "c-42";
  c.Hostname = "pc1";
  c.ServerURL = "https://kestle.example";
  c.RepoURL = "rest:https://ws.example/r";
  c.ResticPath = "/usr/bin/restic";
  c.BackupPaths = {"C:\\Users", "D:\\Data"};
  ASSERT_TRUE(ivra::config::saveTo(c, pd_ + "/Ivra/Agent/agent.json").ok());
  Outcome after = run({"status"});
  EXPECT_EQ(after.status, 0);
  EXPECT_EQ(after.out,
            "enrolled: yes\nclientId: c-42\nhostname: pc1\nserver: https://kestle.example\n"
            "repo: rest:https://ws.example/r\nrestic: /usr/bin/restic\n"
            "paths: C:\\Users, D:\\Data\n");
  EXPECT_EQ(after.err, "");

  c.BackupPaths.clear();
  ASSERT_TRUE(ivra::config::saveTo(c, pd_ + "/Ivra/Agent/agent.json").ok());
  EXPECT_NE(run({"status"}).out.find("\npaths: \n"), std::string::npos);
}

TEST_F(EntryTest, RunRefusesAnUnenrolledMachine) {
  const std::string config = pd_ + "/Ivra/Agent/agent.json";
  const std::string want = "error: not enrolled (" + config + "): run 'ivra-agent install' first\n";
  Outcome missing = run({"run"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, want);

  // A configuration that does not load is no enrollment either, whatever the cause.
  fs::create_directories(pd_ + "/Ivra/Agent");
  std::ofstream(config) << "{broken";
  Outcome broken = run({"run"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err, want);
}

}  // namespace
