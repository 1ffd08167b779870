// Enrolling a machine with the built agent against the dev server, answering its questions through
// a real pseudo-terminal, then taking the machine out of service again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "child.h"
#include "devserver_harness.h"
#include "support/agent_exe.h"
#include "support/helpers.h"
#include "support/local_account.h"
#include "support/temp_dir.h"

namespace ivra::e2e {
namespace {

using testing::readText;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// The agent on a pseudo-terminal: what it prints is read back, answers are typed at its prompts.
class Terminal {
 public:
  Terminal(const std::vector<std::string>& args, const std::string& programData) {
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      ::setenv("ProgramData", programData.c_str(), 1);
      std::vector<std::string> copy = args;
      std::vector<char*> argv;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  // Reads until the screen shows `text` after what was consumed before; false on end or time-out.
  bool expect(const std::string& text, std::chrono::milliseconds timeout = 60s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto pos = screen_.find(text, consumed_); pos != std::string::npos) {
        consumed_ = pos + text.size();
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left <= 0ms || !readSome(static_cast<int>(left.count()))) return false;
    }
  }
  void type(const std::string& text) { (void)!::write(master_, text.data(), text.size()); }

  // Reads to the end and returns the exit status.
  int finish() {
    while (readSome(60000)) {
    }
    int ws = 0;
    ::waitpid(pid_, &ws, 0);
    pid_ = -1;
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  }
  const std::string& screen() const { return screen_; }

 private:
  bool readSome(int timeoutMs) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO once the child has closed the terminal
    screen_.append(buf, static_cast<size_t>(n));
    return true;
  }
  pid_t pid_ = -1;
  int master_ = -1;
  std::string screen_;
  size_t consumed_ = 0;
};

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = DevServer::start(tmp_.path() + "/server");
    pd_ = tmp_.path() + "/pd";
    fs::create_directories(pd_);
    base_ = pd_ + "/Ivra/Agent";
  }
  ProgramRun agentRun(const std::vector<std::string>& args) { return agent(args); }
  ProgramRun agent(const std::vector<std::string>& args) {
    std::vector<std::string> argv{IVRA_AGENT_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, {{"ProgramData", pd_}});
  }
  // Not below /tmp: the service is refused a data directory below a folder others may write.
  testing::TempDir tmp_{testing::kRootOnlyParent};
  std::unique_ptr<DevServer> server_;
  std::string pd_, base_;
};

TEST_F(InstallTest, InteractiveInstallThenUninstall) {
  const DevServerInfo& info = server_->info();
  // Under a strict umask the documented modes still hold: the monitors read the data directory.
  const mode_t umaskBefore = ::umask(077);
  Terminal t({IVRA_AGENT_EXE, "install", "--server", " " + info.url + "/ ", "--paths",
              "/srv/a, /srv/b", "--no-service"},
             pd_);
  ::umask(umaskBefore);
  ASSERT_TRUE(t.expect("Server: IVRA Kestle ")) << t.screen();
  ASSERT_TRUE(t.expect("TLS certificate fingerprint (SHA-256): " + info.fingerprint + "\r\n"))
      << t.screen();
  ASSERT_TRUE(t.expect("Trust this server? [y/N]: ")) << t.screen();
  t.type("Y\n");
  ASSERT_TRUE(t.expect("Admin username: ")) << t.screen();
  t.type(info.adminUser + "\n");
  ASSERT_TRUE(t.expect("Admin password: ")) << t.screen();
  t.type(info.adminPassword + "\n");
  ASSERT_TRUE(t.expect("Enrolling\u2026")) << t.screen();
  ASSERT_TRUE(t.expect("Locating restic\u2026")) << t.screen();
  ASSERT_TRUE(t.expect("Start the agent with 'ivra-agent run'.")) << t.screen();
  EXPECT_EQ(t.finish(), 0) << t.screen();
  // The password was typed with echo off.
  EXPECT_EQ(t.screen().find(info.adminPassword), std::string::npos) << t.screen();

  // The data directory open to all, the four state files, the protected folder and agent.json.
  EXPECT_EQ(modeOf(pd_ + "/Ivra"), 0755);
  EXPECT_EQ(modeOf(base_), 0755);
  const std::string state = base_ + "/state";
  EXPECT_EQ(modeOf(state), 0700);
  EXPECT_EQ(modeOf(state + "/client.key"), 0600);
  EXPECT_EQ(modeOf(state + "/client.crt"), 0644);
  EXPECT_EQ(modeOf(state + "/ivra-mtls-ca.crt"), 0644);
  EXPECT_EQ(modeOf(state + "/client.pem"), 0600);
  EXPECT_EQ(modeOf(base_ + "/agent.json"), 0600);
  EXPECT_EQ(readText(state + "/client.pem"),
            readText(state + "/client.crt") + readText(state + "/client.key"));
  EXPECT_EQ(readText(state + "/ivra-mtls-ca.crt"), readText(info.caCertPath));

  // leave with nothing on standard input: no answer, which is not the operator's no.
  ProgramRun unanswered = agent({"leave"});
  EXPECT_EQ(unanswered.exitCode, 1);
  EXPECT_EQ(unanswered.output,
            "Deregister this device and delete all local data? [y/N]: \nerror: no answer to the "
            "confirmation (standard input ended); use --force to leave without a question\n");

  ProgramRun status = agent({"status"});
  EXPECT_EQ(status.exitCode, 0);
  EXPECT_NE(status.output.find("enrolled: yes\n"), std::string::npos) << status.output;
  EXPECT_NE(status.output.find("server: " + info.url + "\n"), std::string::npos) << status.output;
  EXPECT_NE(status.output.find("paths: /srv/a, /srv/b\n"), std::string::npos) << status.output;

  // restic's cache, as a backup leaves it, goes with the data directory.
  fs::create_directories(base_ + "/cache/0123abcd/index");
  std::ofstream(base_ + "/cache/0123abcd/index/ab") << "index";
  ProgramRun un = agent({"uninstall"});
  EXPECT_EQ(un.exitCode, 0);
  EXPECT_EQ(un.output, "Deregistered on the server.\n");
  EXPECT_FALSE(fs::exists(pd_ + "/Ivra"));
  // A second run finds nothing to do and says nothing.
  ProgramRun again = agent({"uninstall"});
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_EQ(again.output, "");
}

TEST_F(InstallTest, RefusalsLeaveNothingBehind) {
  const DevServerInfo& info = server_->info();
  {
    Terminal t({IVRA_AGENT_EXE, "install", "--server", info.url, "--no-service"}, pd_);
    ASSERT_TRUE(t.expect("Trust this server? [y/N]: ")) << t.screen();
    t.type("yes\n");
    EXPECT_EQ(t.finish(), 1);
    EXPECT_NE(t.screen().find("error: aborted by operator"), std::string::npos) << t.screen();
  }
  // No terminal for the password: what to use instead, before anything is enrolled or written.
  ProgramRun piped = agent({"install", "--server", info.url, "--yes", "--username", "admin"});
  EXPECT_EQ(piped.exitCode, 1);
  EXPECT_NE(piped.output.find("Admin password: \nerror: cannot ask for the admin password: "
                              "standard input is not a terminal; give it with --password-file "
                              "or IVRA_ADMIN_PASSWORD\n"),
            std::string::npos)
      << piped.output;
  // No answer at all to the trust question is not an operator's no.
  ProgramRun unattended = agent({"install", "--server", info.url, "--username", "admin"});
  EXPECT_EQ(unattended.exitCode, 1);
  EXPECT_NE(unattended.output.find(
                "Trust this server? [y/N]: \nerror: no answer to the trust question (standard "
                "input ended); use --fingerprint for unattended installs\n"),
            std::string::npos)
      << unattended.output;
  // A wrong login is the server's rejection.
  ProgramRun wrong = agent({"install", "--server", info.url, "--yes", "--username", "admin",
                            "--password", "not-the-password", "--no-service"});
  EXPECT_EQ(wrong.exitCode, 1);
  EXPECT_NE(wrong.output.find("error: enroll rejected: invalid credentials"), std::string::npos)
      << wrong.output;
  EXPECT_FALSE(fs::exists(base_));

  // Never enrolled: leave says so, and asks nothing.
  const std::string notEnrolled = "This machine is not enrolled (" + base_ +
                                  "/agent.json does not exist): there is no client to "
                                  "deregister.\n";
  for (const char* force : {"--force=no", "--force"}) {
    ProgramRun leave = agent({"leave", force});
    EXPECT_EQ(leave.exitCode, 0);
    EXPECT_EQ(leave.output, notEnrolled);
  }
}

// A step after the enrollment fails (here: no restic anywhere and no way to download one): install
// withdraws the enrollment on the server and leaves no data folder.
TEST_F(InstallTest, AFailureAfterEnrollmentWithdrawsIt) {
  const DevServerInfo& info = server_->info();
  const std::string pw = tmp_.path() + "/pw";
  { std::ofstream(pw) << info.adminPassword << "\n"; }
  ProgramRun run = runProgram({IVRA_AGENT_EXE, "install", "--server", info.url, "--yes",
                               "--username", "admin", "--password-file", pw, "--no-service"},
                              {{"ProgramData", pd_},
                               {"PATH", tmp_.path() + "/empty"},
                               {"https_proxy", "http://127.0.0.1:1"},
                               {"no_proxy", ""}});
  EXPECT_EQ(run.exitCode, 3) << run.output;  // past the data folder's preparation
  EXPECT_NE(run.output.find("Install failed: withdrawing the enrollment\u2026\n"
                            "Deregistered on the server.\n"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("error: no compatible restic and download failed"), std::string::npos)
      << run.output;
  EXPECT_FALSE(fs::exists(base_));
  auto [status, v] = server_->control("GET", "/clients");
  ASSERT_EQ(status, 200);
  ASSERT_EQ(v["clients"].size(), 1u) << v.dump();
  EXPECT_EQ(v["clients"][0]["left"], true) << v.dump();
}

// The dev server's clients by id: whether each has left.
std::map<std::string, bool> clientsLeft(const DevServer& server) {
  std::map<std::string, bool> out;
  auto [status, v] = server.control("GET", "/clients");
  if (status != 200) return out;
  for (const auto& c : v["clients"]) out[c["id"].get<std::string>()] = c["left"].get<bool>();
  return out;
}

// Install run again on an enrolled machine enrolls anew and deregisters the client it replaces
// with that client's own certificate; where the server refuses it, a warning names the client
// that stays registered, and the new enrollment stands. A folder to back up that does not exist
// here is only a warning.
TEST_F(InstallTest, ReinstallDeregistersTheClientItReplaces) {
  const DevServerInfo& info = server_->info();
  const std::string pw = tmp_.path() + "/pw";
  { std::ofstream(pw) << info.adminPassword << "\n"; }
  const std::string missing = tmp_.path() + "/not-here";
  auto install = [&] {
    return agent({"install", "--server", info.url, "--fingerprint", info.fingerprint, "--username",
                  info.adminUser, "--password-file", pw, "--paths", tmp_.path() + "," + missing,
                  "--no-service"});
  };
  auto clientID = [&] {
    ProgramRun status = agent({"status"});
    auto at = status.output.find("clientId: ");
    if (at == std::string::npos) return std::string();
    at += 10;
    return status.output.substr(at, status.output.find('\n', at) - at);
  };

  ProgramRun first = install();
  ASSERT_EQ(first.exitCode, 0) << first.output;
  EXPECT_NE(first.output.find("warning: the folder to back up " + missing +
                              " does not exist on this machine\n"),
            std::string::npos)
      << first.output;
  const std::string one = clientID();
  ASSERT_FALSE(one.empty());
  EXPECT_EQ(first.output.find("Deregistered"), std::string::npos) << first.output;

  ProgramRun second = install();
  ASSERT_EQ(second.exitCode, 0) << second.output;
  const std::string two = clientID();
  ASSERT_FALSE(two.empty());
  ASSERT_NE(two, one);
  EXPECT_NE(second.output.find("Deregistered the replaced client " + one + " on the server.\n"),
            std::string::npos)
      << second.output;
  EXPECT_EQ(clientsLeft(*server_), (std::map<std::string, bool>{{one, true}, {two, false}}));

  // The server refuses the old certificate this time.
  auto [status, v] = server_->control(
      "POST", "/faults", R"({"method":"POST","path":"/_ivra/leave","status":403,"count":1})");
  ASSERT_EQ(status, 200) << v.dump();
  ProgramRun third = install();
  ASSERT_EQ(third.exitCode, 0) << third.output;
  const std::string three = clientID();
  EXPECT_NE(three, two);
  EXPECT_NE(third.output.find("warning: could not deregister the client this enrollment "
                              "replaces: leave: 403 Forbidden; client " +
                              two + " stays registered on the server " + info.url +
                              ": remove it there\n"),
            std::string::npos)
      << third.output;
  EXPECT_EQ(clientsLeft(*server_),
            (std::map<std::string, bool>{{one, true}, {two, false}, {three, false}}));
}

// Every way out after the server enrolled the machine withdraws the enrollment with the key and
// certificates held in memory, including those before agent.json is first saved: a state file
// that cannot be written, an agent.json that cannot be. A data folder that cannot be one (a file
// in its place) is refused before the server hears of the machine.
TEST_F(InstallTest, EveryFailureAfterTheEnrollmentWithdrawsIt) {
  const DevServerInfo& info = server_->info();
  const std::string pw = tmp_.path() + "/pw";
  { std::ofstream(pw) << info.adminPassword << "\n"; }
  {
    fs::create_directories(pd_ + "/Ivra");
    std::ofstream(base_) << "not a folder";
    const auto before = clientsLeft(*server_);
    ProgramRun run = agent({"install", "--server", info.url, "--yes", "--username", info.adminUser,
                            "--password-file", pw, "--no-service"});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("error: refusing the data directory " + base_ + ": stat " + base_ +
                              ": not a directory\n"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(clientsLeft(*server_), before);
    EXPECT_EQ(readText(base_), "not a folder");
  }
  struct Case {
    const char* name;
    std::string blocked;  // made a folder (or, for the data folder, a file) before install
    bool isFile;
    std::string error;  // the error line
    bool dataDirLeft;   // whether the data folder (the file in its place) stays
    int status;         // 3 once the data folder was prepared, 1 before
  } cases[] = {
      {"state file", base_ + "/state/client.crt", false,
       "error: rename " + base_ + "/state/client.crt: is a directory\n", false, 3},
      {"agent.json", base_ + "/agent.json", false,
       "error: rename " + base_ + "/agent.json: is a directory\n", false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(pd_);
    fs::create_directories(pd_ + "/Ivra");
    if (c.isFile) {
      std::ofstream(c.blocked) << "not a folder";
    } else {
      fs::create_directories(c.blocked + "/inside");
    }
    const auto before = clientsLeft(*server_);
    ProgramRun run = agent({"install", "--server", info.url, "--yes", "--username", info.adminUser,
                            "--password-file", pw, "--no-service"});
    EXPECT_EQ(run.exitCode, c.status) << run.output;
    EXPECT_NE(run.output.find("Install failed: withdrawing the enrollment\u2026\n"
                              "Deregistered on the server.\n" +
                              c.error),
              std::string::npos)
        << run.output;
    auto after = clientsLeft(*server_);
    ASSERT_EQ(after.size(), before.size() + 1) << run.output;
    for (const auto& [id, left] : after) {
      if (before.count(id) == 0) {
        EXPECT_TRUE(left) << id << " was not withdrawn";
      }
    }
    EXPECT_EQ(fs::exists(base_), c.dataDirLeft);
    if (c.isFile) {
      EXPECT_EQ(readText(base_), "not a folder");
    }
  }
}

// Whether the dev server answered a request of `client` to `path` (below its write-server base)
// with 200.
bool answered(const DevServer& server, const std::string& client, const std::string& path) {
  auto [status, v] = server.control("GET", "/requests");
  if (status != 200) return false;
  for (const auto& r : v["requests"]) {
    if (r["clientId"] == client && r["path"].get<std::string>().ends_with(path) &&
        r["status"] == 200) {
      return true;
    }
  }
  return false;
}

// A re-install that fails after it enrolled anew (here its restic step: the restic the machine
// used is gone, none is on PATH and none can be downloaded) withdraws the new client and puts
// the enrollment it found back as it was: the old client stays registered, and once restic is
// back the agent works with it. A re-install with the old restic in place finds it first, and a
// foreground agent running meanwhile is named before any question and after the install, since
// it keeps the replaced enrollment until it is restarted.
TEST_F(InstallTest, AFailedReinstallLeavesTheEnrollmentAsItWas) {
  const DevServerInfo& info = server_->info();
  const std::string pw = tmp_.path() + "/pw";
  { std::ofstream(pw) << info.adminPassword << "\n"; }
  ::chmod(pw.c_str(), 0600);
  auto restic = devserver::findProgram("restic");
  ASSERT_TRUE(restic.ok()) << restic.error().message();
  const std::string bin = tmp_.path() + "/bin", ownRestic = bin + "/restic";
  fs::create_directories(bin);
  fs::copy_file(*restic, ownRestic);
  const std::string empty = tmp_.path() + "/empty";
  fs::create_directories(empty);
  auto install = [&](const std::string& path) {
    return runProgram({IVRA_AGENT_EXE, "install", "--server", info.url, "--fingerprint",
                       info.fingerprint, "--username", info.adminUser, "--password-file", pw,
                       "--paths", tmp_.path(), "--no-service"},
                      {{"ProgramData", pd_},
                       {"PATH", path},
                       {"https_proxy", "http://127.0.0.1:1"},
                       {"no_proxy", ""}});
  };
  ProgramRun first = install(bin);
  ASSERT_EQ(first.exitCode, 0) << first.output;
  const std::string one = clientsLeft(*server_).begin()->first;
  std::map<std::string, std::string> files;
  for (const char* name : {"agent.json", "state/client.key", "state/client.crt", "state/client.pem",
                           "state/ivra-mtls-ca.crt"}) {
    files[name] = readText(base_ + "/" + name);
  }
  ASSERT_NE(files["agent.json"].find("\"resticPath\": \"" + ownRestic + "\""), std::string::npos)
      << files["agent.json"];

  fs::rename(ownRestic, bin + "/away");
  ProgramRun failed = install(empty);
  // Not 3: nothing is left for uninstall to undo, and undoing would take the old enrollment away.
  EXPECT_EQ(failed.exitCode, 1) << failed.output;
  EXPECT_NE(failed.output.find("Install failed: withdrawing the enrollment\u2026\n"
                               "Deregistered on the server.\n"
                               "The enrollment of client " +
                               one + " is in place again.\n"),
            std::string::npos)
      << failed.output;
  EXPECT_EQ(failed.output.find("replaced client"), std::string::npos) << failed.output;
  auto left = clientsLeft(*server_);
  ASSERT_EQ(left.size(), 2u);
  for (const auto& [id, gone] : left) EXPECT_EQ(gone, id != one) << id;
  for (const auto& [name, text] : files) EXPECT_EQ(readText(base_ + "/" + name), text) << name;
  EXPECT_EQ(modeOf(base_ + "/agent.json"), 0600);
  EXPECT_EQ(modeOf(base_ + "/state/client.key"), 0600);
  EXPECT_EQ(modeOf(base_ + "/state/client.crt"), 0644);

  // restic back in place: the agent polls with the client it had.
  fs::rename(bin + "/away", ownRestic);
  auto agent = devserver::Child::start(
      devserver::ChildSpec{{IVRA_AGENT_EXE, "run"}, {{"ProgramData", pd_}, {"PATH", empty}}});
  ASSERT_TRUE(agent.ok()) << agent.error().message();
  if (!testing::eventually([&] { return answered(*server_, one, "/_ivra/commands"); }, 60s, 50ms)) {
    agent->terminate();
    std::string output;
    agent->readAll(output, std::chrono::steady_clock::now() + 5s);
    FAIL() << "the agent polled with no client of this machine:\n" << output;
  }
  const std::string pid = std::to_string(agent->pid());
  ASSERT_TRUE(testing::eventually(
      [&] {
        return agentRun({"health", "--json"}).output.find("\"running\":true") != std::string::npos;
      },
      60s, 50ms));

  // Nothing on PATH: the restic the enrollment used is found first.
  ProgramRun again = install(empty);
  EXPECT_EQ(again.exitCode, 0) << again.output;
  EXPECT_EQ(again.output.rfind("An agent runs on this machine (pid " + pid +
                                   "): it must be restarted to use the new enrollment.\n",
                               0),
            0u)
      << again.output;
  EXPECT_NE(again.output.find("Deregistered the replaced client " + one + " on the server.\n"),
            std::string::npos)
      << again.output;
  EXPECT_NE(again.output.find("The agent running as pid " + pid +
                              " still uses the replaced enrollment: restart it.\n"),
            std::string::npos)
      << again.output;
  EXPECT_NE(readText(base_ + "/agent.json").find("\"resticPath\": \"" + ownRestic + "\""),
            std::string::npos);
  agent->stop();
}

// A data root that another account made beforehand, below a sticky folder everyone may write
// (mkdir /tmp/trial before root's install with ProgramData=/tmp/trial): that account could move
// root's folder aside and plant an agent.json naming a program of its own. Install, run and the
// service refuse it, naming the folder and its owner; the same place made by root is used.
TEST_F(InstallTest, ADataRootAnotherAccountMadeIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second account";
  testing::LocalAccount other("ivra-data");
  if (!other.ok()) GTEST_SKIP() << other.why();
  testing::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const std::string open = tmp.file("open"), trial = open + "/trial";
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(open.c_str(), 01777), 0);
  ASSERT_TRUE(other.run([&] { return ::mkdir(trial.c_str(), 0755) == 0; }));
  const std::string base = trial + "/Ivra/Agent";
  const std::string refused = "refusing the data directory " + base + ": folder " + trial +
                              " is owned by uid " + std::to_string(other.uid()) + ", not root\n";

  const DevServerInfo& info = server_->info();
  const std::string pw = tmp_.path() + "/pw";
  { std::ofstream(pw) << info.adminPassword << "\n"; }
  const auto before = clientsLeft(*server_);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string error;
  } cases[] = {
      {"install",
       {"install", "--server", info.url, "--yes", "--username", info.adminUser, "--password-file",
        pw, "--no-service"},
       {},
       "error: " + refused},
      {"run", {"run"}, {}, "error: " + refused},
      {"the service", {"run"}, {{"IVRA_AGENT_SERVICE", "1"}}, "load configuration: " + refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{IVRA_AGENT_EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto env = c.env;
    env.emplace_back("ProgramData", trial);
    ProgramRun run = runProgram(argv, env, 30s);
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find(c.error), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(trial + "/Ivra"));
  }
  EXPECT_EQ(clientsLeft(*server_), before);

  // Root's own folder in the same place passes: run goes on to say the machine is not enrolled.
  ASSERT_EQ(::rmdir(trial.c_str()), 0);
  ASSERT_EQ(::mkdir(trial.c_str(), 0755), 0);
  ProgramRun run = runProgram({IVRA_AGENT_EXE, "run"}, {{"ProgramData", trial}}, 30s);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.output.find("error: not enrolled"), std::string::npos) << run.output;
}

}  // namespace
// Every policy flag reaches agent.json; a re-install without them keeps the policy, and
// configure shows and changes it.
TEST_F(InstallTest, PolicyFlagsReachAgentJsonAndOutliveAReinstall) {
  const DevServerInfo& info = server_->info();
  const std::string pw = tmp_.path() + "/pw";
  { std::ofstream(pw) << info.adminPassword << "\n"; }
  std::vector<std::string> install = {"install",       "--server",        info.url,
                                      "--fingerprint", info.fingerprint,  "--username",
                                      info.adminUser,  "--password-file", pw,
                                      "--paths",       tmp_.path(),       "--no-service"};
  std::vector<std::string> withPolicy = install;
  withPolicy.insert(withPolicy.end(),
                    {"--prevent-sleep", "no", "--on-battery", "run", "--on-metered=run",
                     "--max-defer-hours", "72", "--upload-limit", "4096", "--hook-timeout", "90"});
  ProgramRun first = agent(withPolicy);
  ASSERT_EQ(first.exitCode, 0) << first.output;
  const std::string want =
      "  preventSleep: no\n  onBattery: run\n  onMetered: run\n  maxDeferHours: 72\n"
      "  uploadLimitKiB: 4096\n  hookTimeoutMinutes: 90\n";
  ProgramRun shown = agent({"configure"});
  EXPECT_EQ(shown.exitCode, 0);
  EXPECT_EQ(shown.output, "Policy in force:\n" + want);

  ProgramRun again = agent(install);
  ASSERT_EQ(again.exitCode, 0) << again.output;
  EXPECT_EQ(agent({"configure"}).output, "Policy in force:\n" + want);

  ProgramRun bad = agent({"configure", "--upload-limit", "lots"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_NE(bad.output.find("policy member uploadLimitKiB"), std::string::npos) << bad.output;
}

}  // namespace ivra::e2e
