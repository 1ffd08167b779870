// A running database backed up through the agent's hooks: a real PostgreSQL on a private socket,
// a before-backup hook that dumps it into a spool folder the job backs up, an after-backup hook
// that empties the spool, and the dump restored through the agent and loaded into a fresh
// database with the same rows.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "devserver_harness.h"
#include "support/agent_exe.h"
#include "support/helpers.h"
#include "support/temp_dir.h"

namespace ivra::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string text(const json::Value& v, const char* key) {
  auto it = v.is_object() ? v.find(key) : v.end();
  return v.is_object() && it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

// The newest PostgreSQL server of Debian's packages: /usr/lib/postgresql/<major>/bin.
std::string postgresBin() {
  std::string best;
  int bestMajor = -1;
  std::error_code ec;
  for (fs::directory_iterator it("/usr/lib/postgresql", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos || name.empty()) continue;
    if (!fs::exists(it->path() / "bin" / "postgres")) continue;
    if (std::stoi(name) > bestMajor) {
      bestMajor = std::stoi(name);
      best = (it->path() / "bin").string();
    }
  }
  return best;
}

// A PostgreSQL cluster of its own, run by the packages' unprivileged account (the server refuses
// to run as root), listening on a Unix socket in its own folder and nowhere else.
class Postgres {
 public:
  Postgres(const std::string& bin, const std::string& dir) : bin_(bin), dir_(dir) {}
  ~Postgres() {
    if (started_) (void)asOwner({bin_ + "/pg_ctl", "-D", data(), "-m", "immediate", "-w", "stop"});
  }

  // Creates the folder for the account, makes the cluster and starts it.
  void start() {
    fs::create_directories(dir_);
    ASSERT_EQ(::chown(dir_.c_str(), owner().first, owner().second), 0);
    ProgramRun init = asOwner(
        {bin_ + "/initdb", "-D", data(), "-U", "ivra", "--auth=trust", "-E", "UTF8", "--no-sync"});
    ASSERT_EQ(init.exitCode, 0) << init.output;
    ProgramRun up = asOwner({bin_ + "/pg_ctl", "-D", data(), "-l", dir_ + "/server.log", "-w", "-o",
                             "-k " + dir_ + " -c listen_addresses= -c fsync=off", "start"});
    started_ = up.exitCode == 0;
    ASSERT_TRUE(started_) << up.output << "\n" << testing::readText(dir_ + "/server.log");
  }

  const std::string& socketDir() const { return dir_; }

  // A client program of the cluster, run as the test's own user against the socket.
  ProgramRun client(const std::string& program, std::vector<std::string> args) const {
    std::vector<std::string> argv = {bin_ + "/" + program, "-h", dir_, "-U", "ivra"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, {}, 60s);
  }
  // One SQL text against a database; its rows unaligned, without headers.
  ProgramRun sql(const std::string& db, const std::string& statement) const {
    return client("psql", {"-d", db, "-v", "ON_ERROR_STOP=1", "-At", "-c", statement});
  }

 private:
  // The account the packages made.
  static std::pair<uid_t, gid_t> owner() {
    const passwd* pw = ::getpwnam("postgres");
    EXPECT_NE(pw, nullptr) << "PostgreSQL's account is missing";
    return pw != nullptr ? std::pair{pw->pw_uid, pw->pw_gid} : std::pair<uid_t, gid_t>{0, 0};
  }
  std::string data() const { return dir_ + "/data"; }
  ProgramRun asOwner(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
    return runProgram(argv, {}, 120s);
  }

  std::string bin_, dir_;
  bool started_ = false;
};

void writeHook(const std::string& path, const std::string& body) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "#!/bin/sh\nset -e\n" << body;
  fs::permissions(path, fs::perms(0755));
}

TEST(HooksE2E, ADumpHookBacksUpARunningPostgresThatRestoresWithTheSameRows) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run PostgreSQL as its own account";
  const std::string bin = postgresBin();
  ASSERT_FALSE(bin.empty()) << "PostgreSQL's server is missing (Debian package postgresql)";

  testing::TempDir tmp;
  // Outside the test's private folder, which the database's account cannot enter.
  testing::TempDir pgRoot;
  ASSERT_EQ(::chmod(pgRoot.path().c_str(), 0755), 0);
  Postgres pg(bin, pgRoot.file("pg"));
  ASSERT_NO_FATAL_FAILURE(pg.start());
  ASSERT_EQ(pg.client("createdb", {"shop"}).exitCode, 0);
  const std::string rows = "1|tea|3.50\n2|coffee \"strong\"|4.20\n3|Käse|7.00\n";
  ProgramRun load =
      pg.sql("shop",
             "create table items (id int primary key, name text, price numeric(6,2));"
             "insert into items values (1, 'tea', 3.5), (2, 'coffee \"strong\"', 4.2),"
             " (3, 'Käse', 7);");
  ASSERT_EQ(load.exitCode, 0) << load.output;

  // The agent, enrolled with the dev server and running in the foreground.
  auto server = DevServer::start(tmp.file("server"));
  const DevServerInfo& info = server->info();
  const std::string programData = tmp.file("pd");
  const std::string dataDir = programData + "/Ivra/Agent";
  fs::create_directories(programData);
  ProgramRun install = runProgram(
      {IVRA_AGENT_EXE, "install", "--server", info.url, "--yes", "--username", info.adminUser,
       "--password", info.adminPassword, "--paths", tmp.file("unused"), "--no-service"},
      {{"ProgramData", programData}});
  ASSERT_EQ(install.exitCode, 0) << install.output;
  ASSERT_EQ(server->control("POST", "/clients/current/schedule", R"({"schedule":null})").first,
            200);
  const std::string spool = tmp.file("spool");
  fs::create_directories(spool);
  json::Value paths = {{"backupPaths", json::Value::array({spool})}};
  ASSERT_EQ(server->control("POST", "/clients/current/schedule", paths.dump()).first, 200);

  const std::string note = tmp.file("after-note");
  writeHook(dataDir + "/hooks/before-backup.d/10-pg-dump",
            bin + "/pg_dump -h \"" + pg.socketDir() +
                "\" -U ivra -Fc -f \"$IVRA_BACKUP_PATHS/"
                "shop.dump\" shop\n");
  writeHook(dataDir + "/hooks/after-backup.d/90-clean-spool",
            "echo \"$IVRA_HOOK $IVRA_JOB_RESULT $IVRA_SNAPSHOT_ID\" >" + note +
                "\nrm -f \"$IVRA_BACKUP_PATHS/shop.dump\"\n");

  auto child = devserver::Child::start(
      devserver::ChildSpec{{IVRA_AGENT_EXE, "run"}, {{"ProgramData", programData}}});
  ASSERT_TRUE(child.ok()) << child.error().message();
  devserver::Child agent = std::move(*child);
  std::mutex logMu;
  std::string agentLog;
  std::thread drain([&, fd = agent.outputFd()] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard lock(logMu);
      agentLog.append(buf, static_cast<size_t>(n));
    }
  });
  auto log = [&] {
    std::lock_guard lock(logMu);
    return agentLog;
  };
  struct Stop {
    devserver::Child& agent;
    std::thread& drain;
    ~Stop() {
      agent.terminate(5s);
      if (drain.joinable()) drain.join();
      agent.stop();
    }
  } stop{agent, drain};

  // Orders a command and waits for the agent's one report of it.
  auto order = [&](const std::string& command, const json::Value& params) {
    json::Value body = {{"command", command}, {"params", params}};
    auto [status, queued] = server->control("POST", "/clients/current/commands", body.dump());
    EXPECT_EQ(status, 200) << queued.dump();
    json::Value cmd;
    bool reported = server->waitFor(
        "/commands/" + text(queued, "id"),
        [&cmd](const json::Value& v) {
          cmd = v;
          return text(v, "state") == "reported";
        },
        120s);
    EXPECT_TRUE(reported) << cmd.dump() << "\nagent:\n" << log();
    const json::Value& results = cmd.is_object() ? cmd["results"] : cmd;
    return results.is_array() && !results.empty() ? results[0]["report"] : json::Value();
  };

  json::Value ran = order("run-now", {{"cycle", "day"}});
  ASSERT_EQ(text(ran, "status"), "done") << ran.dump() << "\n" << log();

  // The after-backup hook saw the job succeed and the snapshot it made, and emptied the spool.
  auto [jobsStatus, jobs] = server->control("GET", "/jobs?client=current");
  ASSERT_EQ(jobsStatus, 200);
  ASSERT_EQ(jobs["jobs"].size(), 1u) << jobs.dump();
  const std::string snapshot = text(jobs["jobs"][0]["end"]["stats"], "snapshot_id");
  ASSERT_FALSE(snapshot.empty()) << jobs.dump();
  EXPECT_EQ(testing::readText(note), "after-backup ok " + snapshot + "\n");
  EXPECT_FALSE(fs::exists(spool + "/shop.dump")) << log();

  // The dump comes back through the agent's restore and loads into a fresh database.
  const std::string target = tmp.file("restored");
  json::Value back = order(
      "restore",
      {{"storageId", "st1"}, {"repoName", "main"}, {"snapshot", "latest"}, {"target", target}});
  ASSERT_EQ(text(back, "status"), "done") << back.dump() << "\n" << log();
  const std::string dump = target + spool + "/shop.dump";
  ASSERT_TRUE(fs::exists(dump)) << back.dump();
  ASSERT_EQ(pg.client("createdb", {"shop_restored"}).exitCode, 0);
  ProgramRun restored = pg.client("pg_restore", {"-d", "shop_restored", "--no-owner", dump});
  ASSERT_EQ(restored.exitCode, 0) << restored.output;
  ProgramRun read = pg.sql("shop_restored", "select id, name, price from items order by id");
  ASSERT_EQ(read.exitCode, 0) << read.output;
  EXPECT_EQ(read.output, rows);
}

}  // namespace
}  // namespace ivra::e2e
