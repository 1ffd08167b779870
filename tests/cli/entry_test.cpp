// The built executable, run as a user would run it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/status_record.h"
#include "cli/commands.h"
#include "cli/install.h"
#include "cli/version.h"
#include "config/config.h"
#include "support/agent_exe.h"
#include "support/fake_restic.h"
#include "support/fake_write_server.h"
#include "support/helpers.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// The exit status of a child that could not become the agent as the requested user.
constexpr int kCannotRunAs = 126;

struct Launch {
  std::string input;            // standard input
  std::optional<uid_t> asUser;  // the user (and its group) to run as; needs root
};

// Runs the agent with `args` and ProgramData set to `programData`.
Outcome runAgent(const std::vector<std::string>& args, const std::string& programData,
                 const std::string& scratch, const Launch& launch = {}) {
  std::string outPath = scratch + "/stdout", errPath = scratch + "/stderr",
              inPath = scratch + "/stdin";
  std::FILE* in = std::fopen(inPath.c_str(), "w");
  if (in == nullptr) return {};
  std::fwrite(launch.input.data(), 1, launch.input.size(), in);
  std::fclose(in);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("ProgramData", programData.c_str(), 1);
    FILE* o = std::freopen(outPath.c_str(), "w", stdout);
    FILE* e = std::freopen(errPath.c_str(), "w", stderr);
    FILE* i = std::freopen(inPath.c_str(), "r", stdin);
    if (!o || !e || !i) ::_exit(127);
    if (launch.asUser) {
      passwd* pw = ::getpwuid(*launch.asUser);
      if (pw == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(pw->pw_gid) != 0 ||
          ::setuid(pw->pw_uid) != 0) {
        ::_exit(kCannotRunAs);
      }
    }
    std::vector<char*> argv;
    std::string exe = IVRA_AGENT_EXE;
    argv.push_back(exe.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(launch.asUser ? kCannotRunAs : 127);
  }
  Outcome r;
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  r.out = ivra::testing::readText(outPath);
  r.err = ivra::testing::readText(errPath);
  return r;
}

// The configuration of an enrolled machine whose write-server is at writeBase.
ivra::config::Config enrolled(const ivra::testing::TestPki& pki, const std::string& writeBase) {
  ivra::config::Config cfg;
  cfg.ClientID = "c-1";
  cfg.WriteBaseURL = writeBase;
  cfg.RepoURL = "rest:" + writeBase + "/repo";
  cfg.CAPath = pki.caCert;
  cfg.CertPath = pki.clientCert;
  cfg.KeyPath = pki.clientKey;
  cfg.TLSClientPath = pki.clientPem;
  return cfg;
}

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(pd_); }
  Outcome run(const std::vector<std::string>& args, const Launch& launch = {}) {
    return runAgent(args, pd_, dir_, launch);
  }
  // Not below /tmp: the service is refused a data directory below a folder others may write.
  ivra::testing::TempDir tmp_{ivra::testing::kRootOnlyParent};
  std::string dir_ = tmp_.path();
  std::string pd_ = dir_ + "/pd";
};

const char* kUsage = "usage: ivra-agent {install|run|status|leave|uninstall|version}\n";

TEST_F(EntryTest, UsageAndVersion) {
  const std::string version = std::string("ivra-agent ") + ivra::cli::kVersion + "\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{}, 2, "", kUsage},
      {{"INSTALL"},
       2,
       "",
       std::string(kUsage) +
           "unknown command \"INSTALL\"; 'ivra-agent --help' lists the commands\n"},
      {{"stat", "--help"},
       2,
       "",
       std::string(kUsage) + "unknown command \"stat\"; 'ivra-agent --help' lists the commands\n"},
      {{"\x1b[2J"},
       2,
       "",
       std::string(kUsage) +
           "unknown command \"\\x1b[2J\"; 'ivra-agent --help' lists the commands\n"},
      {{"version", "extra", "words"}, 0, version, ""},
      {{"--version"}, 0, version, ""},
      {{"-v"}, 0, version, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// Help is help: anywhere after any command word, --help or -h prints that command's help and
// does nothing else. A flag the command does not take, a word that is no flag and a yes/no flag
// with another value are refused by name with status 2 before any question, file or contact;
// commands that ignore their arguments go on ignoring anything else.
TEST_F(EntryTest, HelpAndUnknownFlagsDoNothing) {
  const std::string base = pd_ + "/Ivra/Agent";
  fs::create_directories(base + "/state");
  ivra::testing::TestPki pki = ivra::testing::TestPki::create(base + "/state");
  ivra::testing::FakeWriteServer server(pki);
  server.reply("GET", "/api/identity",
               ivra::testing::Reply::json(R"({"product":"ivra-kestle","version":"3.2.1"})"));
  ASSERT_TRUE(ivra::config::saveTo(enrolled(pki, server.baseURL()), base + "/agent.json").ok());
  const std::string config = ivra::testing::readText(base + "/agent.json");
  using ivra::cli::commandHelp;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"install", "--server", server.baseURL(), "--fingerprnt", "00ff", "--yes"},
       2,
       "",
       "error: install does not take the flag --fingerprnt (see 'ivra-agent install --help')\n"},
      {{"init", "--server=" + server.baseURL(), "--Yes"},
       2,
       "",
       "error: init does not take the flag --Yes (see 'ivra-agent init --help')\n"},
      {{"install", "--", "x"},
       2,
       "",
       "error: install does not take the flag -- (see 'ivra-agent install --help')\n"},
      {{"leave", "--forc"},
       2,
       "",
       "error: leave does not take the flag --forc (see 'ivra-agent leave --help')\n"},
      // Words that are no flags, and yes/no flags with another value: refused by name before
      // any question (install would otherwise ask for the address the word meant to give).
      {{"install", "https://127.0.0.1:8443", "--username", "admin"},
       2,
       "",
       "error: install does not take the argument \"https://127.0.0.1:8443\": flags are written "
       "--name value (see 'ivra-agent install --help')\n"},
      {{"install", "-server", "https://127.0.0.1:8443"},
       2,
       "",
       "error: install does not take the argument \"-server\": a flag begins with two dashes "
       "(see 'ivra-agent install --help')\n"},
      {{"install", "--no-service=maybe"},
       2,
       "",
       "error: install --no-service takes yes or no, not \"maybe\" (see 'ivra-agent install "
       "--help')\n"},
      {{"install", "--yes", server.baseURL()},
       2,
       "",
       "error: install --yes takes yes or no, not \"" + server.baseURL() +
           "\" (see 'ivra-agent install --help')\n"},
      {{"leave", "now"},
       2,
       "",
       "error: leave does not take the argument \"now\": flags are written --name value (see "
       "'ivra-agent leave --help')\n"},
      {{"health", "--json=sometimes"},
       2,
       "",
       "error: health --json takes yes or no, not \"sometimes\" (see 'ivra-agent health "
       "--help')\n"},
      {{"uninstall", "--dry-run"},
       2,
       "",
       "error: uninstall does not take the flag --dry-run (see 'ivra-agent uninstall --help')\n"},
      {{"uninstall", "-f"},
       2,
       "",
       "error: uninstall does not take the argument \"-f\": a flag begins with two dashes (see "
       "'ivra-agent uninstall --help')\n"},
      {{"svc-install", "--now"},
       2,
       "",
       "error: svc-install does not take the flag --now (see 'ivra-agent svc-install --help')\n"},
      {{"svc-uninstall", "all"},
       2,
       "",
       "error: svc-uninstall does not take the argument \"all\": flags are written --name value "
       "(see 'ivra-agent svc-uninstall --help')\n"},
      {{"install", "--help"}, 0, commandHelp("install"), ""},
      {{"init", "-h"}, 0, commandHelp("init"), ""},
      {{"install", "--server", server.baseURL(), "--yes", "--help"}, 0, commandHelp("install"), ""},
      {{"leave", "--help"}, 0, commandHelp("leave"), ""},
      {{"leave", "--force", "--help=no"}, 0, commandHelp("leave"), ""},
      {{"uninstall", "--help"}, 0, commandHelp("uninstall"), ""},
      {{"uninstall", "-h"}, 0, commandHelp("uninstall"), ""},
      // Help anywhere, whatever comes before it: uninstall --dry-run --help must not uninstall.
      {{"uninstall", "--dry-run", "--help"}, 0, commandHelp("uninstall"), ""},
      {{"install", "stray", "-x", "-h"}, 0, commandHelp("install"), ""},
      {{"svc-uninstall", "--bogus", "-h"}, 0, commandHelp("svc-uninstall"), ""},
      {{"leave", "--force", "-h"}, 0, commandHelp("leave"), ""},
      {{"status", "--bogus", "-h"}, 0, commandHelp("status"), ""},
      {{"run", "x", "--help"}, 0, commandHelp("run"), ""},
      {{"run", "-h"}, 0, commandHelp("run"), ""},
      {{"status", "--help"}, 0, commandHelp("status"), ""},
      {{"svc-install", "--help"}, 0, commandHelp("svc-install"), ""},
      {{"svc-uninstall", "--help"}, 0, commandHelp("svc-uninstall"), ""},
      {{"-v", "--help"}, 0, commandHelp("version"), ""},
      {{"--help"}, 0, ivra::cli::overviewHelp(), ""},
      {{"-h", "install"}, 0, ivra::cli::overviewHelp(), ""},
      // run, status and version ignore every other argument.
      {{"status", "--bogus", "word"}, 0, "*enrolled: yes\n", ""},
      {{"version", "--bogus"}, 0, std::string("ivra-agent ") + ivra::cli::kVersion + "\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    if (c.out.rfind('*', 0) == 0) {
      EXPECT_EQ(r.out.rfind(c.out.substr(1), 0), 0u) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_EQ(ivra::testing::readText(base + "/agent.json"), config);
  EXPECT_FALSE(ivra::testing::readText(pki.clientKey).empty());

  // Every command is listed, and each help says what the command changes and how it ends.
  const std::string overview = ivra::cli::overviewHelp();
  for (const auto& row : ivra::cli::dispatchTable()) {
    EXPECT_NE(overview.find("\n  " + row.words[0]), std::string::npos) << row.words[0];
    for (const auto& word : row.words) {
      EXPECT_NE(overview.find(word), std::string::npos) << word;
      const std::string help = commandHelp(word);
      EXPECT_NE(help.find("Exit status:\n  0  "), std::string::npos) << help;
      for (const auto& flag : row.flags) EXPECT_NE(help.find("--" + flag.name), std::string::npos);
    }
  }
  for (const char* word : {"svc-install", "svc-uninstall"}) {
    EXPECT_NE(overview.find(std::string("\n  ") + word + " "), std::string::npos) << word;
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

// A user who may not read agent.json is told so, never that the machine is not enrolled, and
// leave, uninstall and configure change nothing for that user.
TEST_F(EntryTest, AUserWhoMayNotReadTheEnrollmentIsToldSo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file another user may not read";
  passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody to run as";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::string base = pd_ + "/Ivra/Agent";
  const std::string config = base + "/agent.json";
  ivra::config::Config c;
  c.ClientID = "c-7";
  ASSERT_TRUE(ivra::config::saveTo(c, config).ok());
  ASSERT_EQ(::chmod(config.c_str(), 0600), 0);
  const std::string want =
      "error: permission denied: run this as an administrator (" + config + ")\n";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"status"},
           {"run"},
           {"configure"},
           {"configure", "--on-battery", "run"},
           {"leave", "--force"},
           {"uninstall"}}) {
    SCOPED_TRACE(args.size() > 1 ? args[0] + " " + args[1] : args[0]);
    Outcome r = run(args, Launch{"", nobody->pw_uid});
    if (r.status == kCannotRunAs) GTEST_SKIP() << "the agent cannot be run as an ordinary user";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, want);
    EXPECT_TRUE(fs::exists(config));
  }
}

// Starts `ivra-agent run` in the background, its output to <scratch>/<name>.log.
pid_t startRun(const std::string& programData, const std::string& scratch,
               const std::string& name) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("ProgramData", programData.c_str(), 1);
    int log = ::open((scratch + "/" + name + ".log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int null = ::open("/dev/null", O_RDONLY);
    if (log < 0 || null < 0) ::_exit(127);
    ::dup2(null, STDIN_FILENO);
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    std::string exe = IVRA_AGENT_EXE, word = "run";
    char* argv[] = {exe.data(), word.data(), nullptr};
    ::execv(exe.c_str(), argv);
    ::_exit(127);
  }
  return pid;
}

// The pid a run's status record names, once it has written one.
bool recordNames(const std::string& base, pid_t pid) {
  return ivra::testing::eventually([&] {
    auto r = ivra::agent::decodeStatusRecord(ivra::testing::readText(base + "/status.json"));
    return r.ok() && r->pid == pid;
  });
}

// Two runs on one data directory would both run the day's backups: the second ends at once,
// naming the first by its pid, and the lock goes with the process that held it, however it ends.
TEST_F(EntryTest, OneRunPerDataDirectory) {
  const std::string base = pd_ + "/Ivra/Agent";
  fs::create_directories(base + "/state");
  ivra::testing::TestPki pki = ivra::testing::TestPki::create(base + "/state");
  ivra::testing::FakeWriteServer server(pki);
  ivra::testing::FakeRestic restic(dir_);
  restic.setVersion("0.17.3");
  ivra::config::Config cfg = enrolled(pki, server.baseURL());
  cfg.ResticPath = restic.path();
  ASSERT_TRUE(ivra::config::saveTo(cfg, base + "/agent.json").ok());
  // The status record names the run that holds the lock.
  auto holds = [&](pid_t pid) { return recordNames(base, pid); };
  auto stop = [](pid_t pid, int signal) {
    ::kill(pid, signal);
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    return ws;
  };

  pid_t first = startRun(pd_, dir_, "first");
  ASSERT_GT(first, 0);
  if (!holds(first)) {
    stop(first, SIGKILL);
    FAIL() << ivra::testing::readText(dir_ + "/first.log");
  }
  Outcome second = run({"run"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "error: another ivra-agent run (pid " + std::to_string(first) +
                            ") is already using the data directory " + base + "; stop it first\n");
  EXPECT_EQ(second.out, "");

  // Killed outright, the first leaves nothing held: the next run takes over.
  stop(first, SIGKILL);
  pid_t next = startRun(pd_, dir_, "next");
  ASSERT_GT(next, 0);
  const bool tookOver = holds(next);
  // Stopped once it works, so that the stop ends a running agent and not its start.
  const bool started = ivra::testing::eventually([&] {
    return ivra::testing::readText(dir_ + "/next.log").find("ivra-agent started") !=
           std::string::npos;
  });
  int ws = stop(next, SIGTERM);
  EXPECT_TRUE(started);
  EXPECT_TRUE(tookOver) << ivra::testing::readText(dir_ + "/next.log");
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0)
      << "wait status " << ws << ": " << ivra::testing::readText(dir_ + "/next.log");
}

// A state folder that not even root may write (here immutable; a read-only mount or a deny entry
// do the same) keeps the agent from its ledger, not from running: the lock is on the data
// directory itself, and a second run is still refused, naming the first.
TEST_F(EntryTest, AStateFolderNobodyMayWriteStillRunsOneAgent) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to make a folder immutable";
  const std::string base = pd_ + "/Ivra/Agent";
  const std::string state = base + "/state";
  fs::create_directories(state);
  ivra::testing::TestPki pki = ivra::testing::TestPki::create(state);
  ivra::testing::FakeWriteServer server(pki);
  ivra::testing::FakeRestic restic(dir_);
  restic.setVersion("0.17.3");
  ivra::config::Config cfg = enrolled(pki, server.baseURL());
  cfg.ResticPath = restic.path();
  ASSERT_TRUE(ivra::config::saveTo(cfg, base + "/agent.json").ok());
  if (std::system(("chattr +i '" + state + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "chattr +i does not work here";
  }
  struct Mutable {
    std::string path;
    ~Mutable() { (void)std::system(("chattr -i '" + path + "'").c_str()); }
  } undo{state};
  ASSERT_LT(::open((state + "/probe").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600), 0)
      << "the state folder is still writable";

  pid_t first = startRun(pd_, dir_, "first");
  ASSERT_GT(first, 0);
  const bool started = ivra::testing::eventually([&] {
    return ivra::testing::readText(dir_ + "/first.log").find("ivra-agent started") !=
           std::string::npos;
  });
  const bool named = recordNames(base, first);
  Outcome second = run({"run"});
  ::kill(first, SIGTERM);
  int ws = 0;
  ::waitpid(first, &ws, 0);
  const std::string log = ivra::testing::readText(dir_ + "/first.log");
  EXPECT_TRUE(started) << log;
  EXPECT_TRUE(named) << log;
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "error: another ivra-agent run (pid " + std::to_string(first) +
                            ") is already using the data directory " + base + "; stop it first\n");
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << log;
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("cannot lock")));
}

// The address install settles from --server, or from --proto/--ip/--port and the answers to its
// questions, is the one the identity fetch goes to: the fetch fails (nothing listens there) and
// names it. The alias init takes the same flags.
TEST_F(EntryTest, InstallSettlesTheServerAddress) {
  const std::string port = std::to_string(ivra::testing::closedPort());
  const std::string hostPort = "127.0.0.1:" + port;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string answers;
    std::string questions;  // all of standard output
    std::string url;
  } cases[] = {
      {"nothing given: host and port asked, never the scheme",
       {},
       "127.0.0.1\n" + port + "\n",
       "Server IP/host: Port: ",
       "https://" + hostPort},
      {"empty answers: empty host, port 8000",
       {},
       "\n\n",
       "Server IP/host: Port: ",
       "https://:8000"},
      {"end of input at the questions counts as empty answers",
       {},
       "",
       "Server IP/host: Port: ",
       "https://:8000"},
      {"ip given, port asked",
       {"--ip", "127.0.0.1"},
       " " + port + " \n",
       "Port: ",
       "https://" + hostPort},
      {"port given, host asked",
       {"--port=" + port},
       "127.0.0.1\n",
       "Server IP/host: ",
       "https://" + hostPort},
      {"empty flag values count as absent",
       {"--ip=", "--port="},
       "127.0.0.1\n" + port + "\n",
       "Server IP/host: Port: ",
       "https://" + hostPort},
      {"proto, ip and port given: nothing asked",
       {"--proto", " http ", "--ip", "127.0.0.1", "--port", port},
       "",
       "",
       "http://" + hostPort},
      {"server as host:port with blanks and trailing slashes gains https",
       {"--server", " " + hostPort + "// "},
       "",
       "",
       "https://" + hostPort},
      {"server wins over proto, ip and port",
       {"--server", "https://" + hostPort + "/", "--proto", "http", "--ip", "127.0.0.2", "--port",
        "1"},
       "",
       "",
       "https://" + hostPort},
  };
  for (const char* word : {"install", "init"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(word) + ": " + c.name);
      std::vector<std::string> args{word};
      args.insert(args.end(), c.args.begin(), c.args.end());
      Outcome r = run(args, {c.answers, std::nullopt});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, c.questions);
      EXPECT_THAT(r.err, StartsWith("error: cannot reach server " + c.url + ": ")) << r.err;
    }
  }
  EXPECT_TRUE(fs::is_empty(pd_));
}

// Another product behind the address: refused before any question, with its name quoted, and
// neither enrolled with nor written anything.
TEST_F(EntryTest, InstallRefusesAnotherProduct) {
  ivra::testing::TestPki pki = ivra::testing::TestPki::create(dir_);
  ivra::testing::FakeWriteServer server(
      ivra::testing::FakeWriteServer::Options{pki.serverCert, pki.serverKey, "", false});
  struct Case {
    const char* identity;
    const char* quoted;
  } cases[] = {
      {R"({"product":"ivra-kestle-lite","version":"3.2.1"})", R"("ivra-kestle-lite")"},
      {R"({"product":"IVRA-Kestle"})", R"("IVRA-Kestle")"},
      {R"({"version":"3.2.1"})", R"("")"},
      {R"({"product":"say \"hi\" \\ \n\u001b[2J"})", R"("say \"hi\" \\ \n\x1b[2J")"},
      {R"({"product":"kestle\u202etxt.exe"})", R"("kestle\u202etxt.exe")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identity);
    server.reply("GET", "/api/identity", ivra::testing::Reply::json(c.identity));
    std::size_t before = server.requestCount();
    Outcome r = run({"install", "--server", server.baseURL()}, {"y\nadmin\n", std::nullopt});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("error: not an IVRA Kestle server (product=") + c.quoted + ")\n");
    EXPECT_EQ(server.requestCount(), before + 1);
  }
  for (const auto& req : server.requests()) EXPECT_EQ(req.path, "/api/identity");
  EXPECT_TRUE(fs::is_empty(pd_));
}

// leave and uninstall take every step whatever the one before it did: a failed deregistration
// is a warning on standard error, and the steps after it still run. A deregistration the server
// did not accept (no connection, or a reply other than 2xx) names the client that stays
// registered and where to remove it. A data directory that can be removed only in part fails the
// command, naming what is left, and leave's closing line says only what was done.
TEST_F(EntryTest, LeaveAndUninstallGoOnPastFailures) {
  const std::string base = pd_ + "/Ivra/Agent";
  const std::string state = base + "/state";
  const std::string locked = state + "/locked";
  const std::string closing = "Deregistered, service removed and local data deleted.\n";
  const std::string noServer = "warning: server deregistration failed: ";
  const std::string partly = "error: could not remove data dir: remove " + locked +
                             "/restic: permission denied; what is left of it stays in " + base;
  const std::string notEnrolled = "This machine is not enrolled (" + base +
                                  "/agent.json does not exist): there is no client to "
                                  "deregister.\n";
  enum Server { kAnswers200, kAnswers500, kUnreachable, kNone };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Server server;
    bool lockOneFolder;  // a folder the running user may not change
    int status;
    std::string out;
    std::vector<std::string> warnings;  // how each line of standard error begins
  } cases[] = {
      {"leave: no server, folder locked",
       {"leave", "--force"},
       kUnreachable,
       true,
       1,
       "",
       {noServer, partly}},
      {"leave: no server",
       {"leave", "--force"},
       kUnreachable,
       false,
       0,
       "Service removed and local data deleted.\n",
       {noServer}},
      {"leave: deregistered",
       {"leave", "--force"},
       kAnswers200,
       false,
       0,
       "Deregistered on the server.\n" + closing,
       {}},
      {"uninstall: no server, folder locked",
       {"uninstall"},
       kUnreachable,
       true,
       1,
       "",
       {noServer, partly}},
      {"uninstall: no server", {"uninstall"}, kUnreachable, false, 0, "", {noServer}},
      {"uninstall: deregistered",
       {"uninstall"},
       kAnswers200,
       false,
       0,
       "Deregistered on the server.\n",
       {}},
      {"uninstall: refused by the server",
       {"uninstall"},
       kAnswers500,
       false,
       0,
       "",
       {noServer + "leave: 500 Internal Server Error; "}},
      {"leave: never enrolled, folder locked", {"leave"}, kNone, true, 1, notEnrolled, {partly}},
  };

  // uninstall would stop and remove a real service of this machine.
  if (fs::exists("/etc/systemd/system/ivra-agent.service")) {
    GTEST_SKIP() << "an ivra-agent service is installed on this machine";
  }
  // Root may change any folder: the locked cases run as an ordinary user, as an operator
  // without administrator rights would.
  std::optional<uid_t> user;
  if (::geteuid() == 0) {
    passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody to run as";
    user = nobody->pw_uid;
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(pd_);
    fs::create_directories(locked);
    ivra::testing::TestPki pki = ivra::testing::TestPki::create(state);
    std::unique_ptr<ivra::testing::FakeWriteServer> server;
    if (c.server == kAnswers200 || c.server == kAnswers500) {
      server = std::make_unique<ivra::testing::FakeWriteServer>(pki);
      server->reply("POST", "/_ivra/leave",
                    c.server == kAnswers200 ? ivra::testing::Reply::json("{}")
                                            : ivra::testing::Reply::text(500, "down"));
    }
    if (c.server != kNone) {
      const std::string writeBase =
          server ? server->baseURL()
                 : "https://127.0.0.1:" + std::to_string(ivra::testing::closedPort());
      ivra::config::Config cfg = enrolled(pki, writeBase);
      cfg.ServerURL = "https://kestle.example:8000";
      ASSERT_TRUE(ivra::config::saveTo(cfg, base + "/agent.json").ok());
    }
    std::FILE* f = std::fopen((locked + "/restic").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);

    Launch launch;
    if (c.lockOneFolder) {
      if (user) {
        for (const auto& e : fs::recursive_directory_iterator(pd_)) {
          ASSERT_EQ(::lchown(e.path().c_str(), *user, static_cast<gid_t>(-1)), 0);
        }
        ASSERT_EQ(::chown(pd_.c_str(), *user, static_cast<gid_t>(-1)), 0);
        launch.asUser = user;
      }
      ASSERT_EQ(::chmod(locked.c_str(), 0500), 0);
    }
    Outcome r = run(c.args, launch);
    if (r.status == kCannotRunAs) GTEST_SKIP() << "the agent cannot be run as an ordinary user";
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    std::vector<std::string> lines = ivra::testing::splitLines(r.err);
    ASSERT_EQ(lines.size(), c.warnings.size()) << r.err;
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_THAT(lines[i], StartsWith(c.warnings[i]));
    if (!lines.empty() && lines[0].rfind(noServer, 0) == 0) {
      EXPECT_THAT(lines[0], ::testing::EndsWith("; client c-1 stays registered on the server "
                                                "https://kestle.example:8000: remove it there"));
    }
    if (server) {
      ASSERT_EQ(server->requestCount(), 1u);
      EXPECT_EQ(server->request(0).path, "/_ivra/leave");
    }
    // All that could go went: only the locked folder and the folders above it are left.
    if (c.lockOneFolder) {
      ::chmod(locked.c_str(), 0700);
      std::vector<std::string> left;
      for (const auto& e : fs::recursive_directory_iterator(pd_)) left.push_back(e.path());
      std::sort(left.begin(), left.end());
      EXPECT_EQ(left,
                (std::vector<std::string>{pd_ + "/Ivra", base, state, locked, locked + "/restic"}));
    } else {
      EXPECT_FALSE(fs::exists(pd_ + "/Ivra"));  // emptied, so it went too
    }
  }
}

// svc-uninstall takes the service away and nothing else: the machine stays enrolled (agent.json
// and the state folder as they were) and the server is not told.
TEST_F(EntryTest, SvcUninstallKeepsTheEnrollment) {
  if (fs::exists("/etc/systemd/system/ivra-agent.service")) {
    GTEST_SKIP() << "an ivra-agent service is installed on this machine";
  }
  const std::string base = pd_ + "/Ivra/Agent";
  fs::create_directories(base + "/state");
  ivra::testing::TestPki pki = ivra::testing::TestPki::create(base + "/state");
  ivra::testing::FakeWriteServer server(pki);
  ASSERT_TRUE(ivra::config::saveTo(enrolled(pki, server.baseURL()), base + "/agent.json").ok());
  const std::string config = ivra::testing::readText(base + "/agent.json");

  Outcome r = run({"svc-uninstall"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ivra::testing::readText(base + "/agent.json"), config);
  EXPECT_FALSE(ivra::testing::readText(pki.clientKey).empty());
  EXPECT_EQ(server.requestCount(), 0u);
}

// A standard output or error whose reader has gone (a closed pager, a collector that died) does
// not end the agent by SIGPIPE: the write fails, and the command ends with its own status.
TEST_F(EntryTest, AnOutputWithoutReaderEndsNoCommand) {
  struct Case {
    std::vector<std::string> args;
    int brokenFd;
    int status;
  } cases[] = {
      {{}, STDERR_FILENO, 2},           // the usage line
      {{"run"}, STDERR_FILENO, 1},      // not enrolled
      {{"version"}, STDOUT_FILENO, 0},  // the version line
      {{"status"}, STDOUT_FILENO, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.args.empty() ? "(none)" : c.args[0]) + " fd " + std::to_string(c.brokenFd));
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);  // no reader, in this process or the child
    pid_t pid = ::fork();
    if (pid == 0) {
      ::signal(SIGPIPE, SIG_DFL);  // as a shell would start it
      ::setenv("ProgramData", pd_.c_str(), 1);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      ::dup2(fds[1], c.brokenFd);
      std::vector<std::string> copy = c.args;
      std::vector<char*> argv;
      std::string exe = IVRA_AGENT_EXE;
      argv.push_back(exe.data());
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    int ws = 0;
    ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
    EXPECT_FALSE(WIFSIGNALED(ws)) << "ended by signal " << WTERMSIG(ws);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == c.status) << "wait status " << ws;
  }
}

// Every command starts hardened, looked at from outside while install waits at its first
// question: no core-size allowance, soft or hard, and not dumpable, which shows in /proc as
// files that belong to root although the agent runs as an ordinary user.
TEST_F(EntryTest, EveryCommandStartsWithoutCoreDumps) {
  std::optional<uid_t> user;
  if (::geteuid() == 0) {
    passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody to run as";
    user = nobody->pw_uid;
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);  // the data directory's way is judged as nobody
  }
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("ProgramData", pd_.c_str(), 1);
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(::open("/dev/null", O_WRONLY), STDERR_FILENO);
    if (user && (::setgroups(0, nullptr) != 0 || ::setgid(*user) != 0 || ::setuid(*user) != 0)) {
      ::_exit(kCannotRunAs);
    }
    std::string exe = IVRA_AGENT_EXE, word = "install";
    char* argv[] = {exe.data(), word.data(), nullptr};
    ::execv(exe.c_str(), argv);
    ::_exit(kCannotRunAs);
  }
  ::close(in[0]);
  ::close(out[1]);
  std::string shown;
  char buf[256];
  for (ssize_t n; shown.find("Server IP/host: ") == std::string::npos &&
                  (n = ::read(out[0], buf, sizeof buf)) > 0;) {
    shown.append(buf, n);
  }
  const bool asked = shown.find("Server IP/host: ") != std::string::npos;
  std::string limits, status;
  struct stat owner {};
  if (asked) {
    limits = ivra::testing::readText("/proc/" + std::to_string(pid) + "/limits");
    status = ivra::testing::readText("/proc/" + std::to_string(pid) + "/status");
    ASSERT_EQ(::stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &owner), 0);
  }
  ::close(in[1]);  // empty answers: the command fails and ends
  while (::read(out[0], buf, sizeof buf) > 0) {
  }
  ::close(out[0]);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  if (!asked && WIFEXITED(ws) && WEXITSTATUS(ws) == kCannotRunAs) {
    GTEST_SKIP() << "the agent cannot be run as an ordinary user";
  }
  ASSERT_TRUE(asked) << shown;

  // The words after a line's label in /proc's tables, split at blanks.
  auto fields = [](const std::string& text, const std::string& label) {
    std::vector<std::string> words;
    size_t at = text.find(label);
    if (at == std::string::npos) return words;
    std::istringstream line(
        text.substr(at + label.size(), text.find('\n', at) - at - label.size()));
    for (std::string w; line >> w;) words.push_back(w);
    return words;
  };
  std::vector<std::string> core = fields(limits, "Max core file size");
  ASSERT_GE(core.size(), 2u) << limits;
  EXPECT_EQ(core[0], "0");
  EXPECT_EQ(core[1], "0");
  std::vector<std::string> uid = fields(status, "\nUid:");
  ASSERT_FALSE(uid.empty()) << status;
  ASSERT_NE(uid[0], "0") << "the agent must run as an ordinary user here";
  EXPECT_EQ(owner.st_uid, 0u) << "a dumpable process owns its /proc files";
}

}  // namespace
