// The built agent running against the dev server: backups, estimates and restores ordered on the
// control port, checked in the repository with restic itself, and an abort delivered by the
// write-server at a job's keepalive.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <mutex>
#include <random>
#include <set>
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

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry below `root` by relative path: "dir", or "file:" and the content.
std::map<std::string, std::string> treeOf(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    tree[rel] = e.is_directory() ? "dir" : "file:" + readBytes(e.path().string());
  }
  return tree;
}

// A member of nested objects, or null where any step is missing or not an object.
const json::Value& at(const json::Value& v, std::initializer_list<const char*> keys) {
  static const json::Value kNull;
  const json::Value* cur = &v;
  for (const char* k : keys) {
    if (!cur->is_object() || !cur->contains(k)) return kNull;
    cur = &(*cur)[k];
  }
  return *cur;
}
std::string text(const json::Value& v, std::initializer_list<const char*> keys) {
  const json::Value& m = at(v, keys);
  return m.is_string() ? m.get<std::string>() : "";
}
long long integer(const json::Value& v, std::initializer_list<const char*> keys) {
  const json::Value& m = at(v, keys);
  return m.is_number_integer() ? m.get<long long>() : -1;
}

// The parent pid and command name of a process, from /proc; false when it is gone or a zombie.
bool processInfo(pid_t pid, pid_t& ppid, std::string& comm) {
  // Read with stdio, not a stream: a process that ends between the open and the read makes the
  // read fail with ESRCH, which a file stream's buffer throws as an exception.
  std::string stat;
  if (std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re")) {
    char buf[1024];
    stat.assign(buf, std::fread(buf, 1, sizeof buf, f));
    std::fclose(f);
  }
  size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) {
    return false;
  }
  comm = stat.substr(open + 1, close - open - 1);
  char state = stat[close + 2];
  ppid = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
  return state != 'Z' && state != 'X';
}

// The live children of `parent` called `name`.
std::vector<pid_t> childrenNamed(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string base = e.path().filename().string();
    if (base.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::atol(base.c_str())), ppid = -1;
    std::string comm;
    if (processInfo(pid, ppid, comm) && ppid == parent && comm == name) found.push_back(pid);
  }
  return found;
}

// One dev server, one machine enrolled on it and its agent running in the foreground, shared by
// the tests of the fixture below (each costs a server start, an RSA key and restic repository
// set-up).
struct World {
  testing::TempDir tmp;
  std::unique_ptr<DevServer> server;
  std::string programData, stateDir, resticBin;
  std::string repoUrl, repoPassword;  // what restic needs to read the repository directly
  devserver::Child agent;
  std::thread drain;
  std::mutex logMu;
  std::string agentLog;  // the agent's standard output and error

  std::string log() {
    std::lock_guard lock(logMu);
    return agentLog;
  }
};

// Starts the dev server, enrolls the machine and starts `ivra-agent run` in the foreground,
// behind `launcher` (a program and its arguments that run the rest) when one is given.
void setUpWorld(World& w, const std::vector<std::string>& launcher = {}) {
  w.server = DevServer::start(w.tmp.file("server"));
  const DevServerInfo& info = w.server->info();
  w.programData = w.tmp.file("pd");
  fs::create_directories(w.programData);
  w.stateDir = w.programData + "/Ivra/Agent/state";
  auto restic = devserver::findProgram("restic");
  ASSERT_TRUE(restic.ok()) << restic.error().message();
  w.resticBin = *restic;

  ProgramRun install = runProgram(
      {IVRA_AGENT_EXE, "install", "--server", info.url, "--yes", "--username", info.adminUser,
       "--password", info.adminPassword, "--paths", w.tmp.file("unused"), "--no-service"},
      {{"ProgramData", w.programData}});
  ASSERT_EQ(install.exitCode, 0) << install.output;

  auto [status, client] = w.server->control("GET", "/clients/current");
  ASSERT_EQ(status, 200);
  w.repoUrl = "rest:" + text(client, {"writeBaseUrl"}) + "/st1/main";
  w.repoPassword = text(client, {"repoPassword"});
  ASSERT_FALSE(w.repoPassword.empty());
  // Commands only: no scheduled kind may start a job of its own in the middle of a test.
  ASSERT_EQ(w.server->control("POST", "/clients/current/schedule", R"({"schedule":null})").first,
            200);

  std::vector<std::string> argv = launcher;
  argv.insert(argv.end(), {IVRA_AGENT_EXE, "run"});
  auto child =
      devserver::Child::start(devserver::ChildSpec{argv, {{"ProgramData", w.programData}}});
  ASSERT_TRUE(child.ok()) << child.error().message();
  w.agent = std::move(*child);
  w.drain = std::thread([&w, fd = w.agent.outputFd()] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard lock(w.logMu);
      w.agentLog.append(buf, static_cast<size_t>(n));
    }
  });
}

class AgentE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    w_ = new World();
    setUpWorld(*w_);
  }

  static void TearDownTestSuite() {
    World& w = *w_;
    if (w.agent.pid() > 0) {
      pid_t ppid = -1;
      std::string comm;
      EXPECT_TRUE(processInfo(w.agent.pid(), ppid, comm))
          << "the agent ended before it was stopped:\n"
          << w.log();
      // A restic child would outlive the agent's end; none should be left, but never leak one.
      for (pid_t r : childrenNamed(w.agent.pid(), "restic")) ::kill(r, SIGKILL);
      w.agent.terminate(5s);
    }
    if (w.drain.joinable()) w.drain.join();
    w.agent.stop();
    delete w_;
    w_ = nullptr;
  }

  void SetUp() override { ASSERT_NE(w_->agent.pid(), -1) << "no agent running"; }

  DevServer& server() { return *w_->server; }

  // Replaces the backup folders the write-server hands out.
  void setBackupPaths(const std::string& path) {
    json::Value body = {{"backupPaths", json::Value::array({path})}};
    ASSERT_EQ(server().control("POST", "/clients/current/schedule", body.dump()).first, 200);
  }

  // Queues a command and returns the id the dev server gave it.
  std::string queue(const std::string& command, const json::Value& params) {
    json::Value body = {{"command", command}, {"params", params}};
    auto [status, v] = server().control("POST", "/clients/current/commands", body.dump());
    EXPECT_EQ(status, 200) << v.dump();
    return text(v, {"id"});
  }

  // The agent's one report of a command ({"status","result","error"}); null when none came.
  json::Value reportOf(const std::string& id, std::chrono::milliseconds timeout = 90s) {
    json::Value cmd;
    bool ok = server().waitFor(
        "/commands/" + id,
        [&cmd](const json::Value& v) {
          cmd = v;
          return text(v, {"state"}) == "reported";
        },
        timeout);
    if (!ok) {
      ADD_FAILURE() << "no report of " << id << ": " << cmd.dump() << "\nagent:\n" << w_->log();
      return json::Value();
    }
    const json::Value& results = at(cmd, {"results"});
    EXPECT_EQ(results.size(), 1u) << cmd.dump();
    return results.empty() ? json::Value() : at(results[0], {"report"});
  }

  json::Value order(const std::string& command, const json::Value& params) {
    return reportOf(queue(command, params));
  }

  json::Value jobs() {
    return at(server().control("GET", "/jobs?client=current").second, {"jobs"});
  }

  // The repository's snapshots as restic itself lists them, not through the agent.
  json::Value snapshots() {
    ProgramRun run = runProgram(
        {w_->resticBin, "-r", w_->repoUrl, "--cacert", w_->stateDir + "/ivra-mtls-ca.crt",
         "--tls-client-cert", w_->stateDir + "/client.pem", "--no-cache", "snapshots", "--json"},
        {{"RESTIC_PASSWORD", w_->repoPassword}}, 60s);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    size_t at = run.output.find('[');
    auto v = json::decodeFirst(at == std::string::npos ? "" : run.output.substr(at));
    EXPECT_TRUE(v.ok() && v->is_array()) << run.output;
    return v.ok() ? *v : json::Value::array();
  }

  static World* w_;
};

World* AgentE2ETest::w_ = nullptr;

TEST_F(AgentE2ETest, RunNowEstimateAndRestoreThroughTheRepository) {
  const std::string src = w_->tmp.file("source");
  fs::create_directories(src + "/docs/deep");
  writeBytes(src + "/readme.txt", "hello from the machine\n");
  writeBytes(src + "/empty", "");
  std::string binary(300 * 1024, '\0');
  std::mt19937 rnd(7);
  for (char& c : binary) c = static_cast<char>(rnd() & 0xff);
  writeBytes(src + "/docs/blob.bin", binary);
  writeBytes(src + "/docs/deep/lines.txt", std::string("one\r\ntwo\nthree\0four", 19));
  const auto backedUp = treeOf(src);
  setBackupPaths(src);
  const size_t jobsBefore = jobs().size();

  // run-now: a day job, its end with restic's statistics, and the snapshot in the repository.
  json::Value ran = order("run-now", {{"cycle", "day"}});
  ASSERT_EQ(text(ran, {"status"}), "done") << ran.dump() << "\n" << w_->log();
  EXPECT_EQ(at(ran, {"result"}), json::Value({{"ran", true}}));

  json::Value snaps = snapshots();
  ASSERT_EQ(snaps.size(), 1u) << snaps.dump();
  const std::string longId = text(snaps[0], {"id"});
  EXPECT_EQ(at(snaps[0], {"paths"}), json::Value::array({src})) << snaps.dump();

  json::Value js = jobs();
  ASSERT_EQ(js.size(), jobsBefore + 1) << js.dump();
  const json::Value& job = js[jobsBefore];
  EXPECT_EQ(text(job, {"kind"}), "day");
  EXPECT_EQ(integer(job, {"ends"}), 1);
  EXPECT_EQ(text(job, {"end", "status"}), "ok") << job.dump();
  EXPECT_EQ(at(job, {"end", "error"}), json::Value(""));
  // restic's summary names the snapshot by its short id; either form must lead the long one.
  const std::string reported = text(job, {"end", "stats", "snapshot_id"});
  EXPECT_GE(reported.size(), 8u) << job.dump();
  EXPECT_EQ(longId.substr(0, reported.size()), reported) << job.dump() << snaps.dump();
  EXPECT_EQ(integer(job, {"end", "stats", "files_new"}), 4) << job.dump();
  EXPECT_NE(w_->log().find("job day (" + text(job, {"id"}) + "): ok, snapshot " + reported),
            std::string::npos)
      << w_->log();
  // restic kept the repository's cache in the agent's data directory.
  size_t cachedIndexes = 0;
  for (const auto& e : fs::directory_iterator(w_->programData + "/Ivra/Agent/cache")) {
    if (fs::is_directory(e.path() / "index")) ++cachedIndexes;
  }
  EXPECT_EQ(cachedIndexes, 1u);

  // estimate: a dry run against the snapshot just made sees the one file added since.
  const size_t releasesBefore =
      at(server().control("GET", "/events?kind=release").second, {"events"}).size();
  writeBytes(src + "/docs/new.txt", "written after the backup\n");
  json::Value est = order("estimate", {{"cycle", "day"}});
  ASSERT_EQ(text(est, {"status"}), "done") << est.dump() << "\n" << w_->log();
  ASSERT_TRUE(at(est, {"result"}).is_object()) << est.dump();
  EXPECT_TRUE(at(est, {"result", "bytes"}).is_number_integer()) << est.dump();
  EXPECT_TRUE(at(est, {"result", "filesNew"}).is_number_integer()) << est.dump();
  EXPECT_EQ(integer(est, {"result", "filesNew"}), 1) << est.dump();
  EXPECT_GT(integer(est, {"result", "bytes"}), 0) << est.dump();
  EXPECT_EQ(snapshots().size(), 1u) << "a dry run wrote a snapshot";
  EXPECT_EQ(jobs().size(), jobsBefore + 1) << "an estimate opened a job";
  // The storage granted for the estimate was given back.
  auto released = server().control("GET", "/events?kind=release").second;
  EXPECT_EQ(at(released, {"events"}).size(), releasesBefore + 1) << released.dump();

  // restore: the snapshot's tree comes back under the target, byte for byte.
  const std::string target = w_->tmp.file("restored");
  json::Value back = order(
      "restore",
      {{"storageId", "st1"}, {"repoName", "main"}, {"snapshot", "latest"}, {"target", target}});
  ASSERT_EQ(text(back, {"status"}), "done") << back.dump() << "\n" << w_->log();
  EXPECT_EQ(at(back, {"result"}), json::Value({{"restored", true}}));
  ASSERT_TRUE(fs::is_directory(target + src)) << back.dump();
  EXPECT_EQ(treeOf(target + src), backedUp);
}

TEST_F(AgentE2ETest, AbortAtTheKeepaliveKillsResticAndEndsTheJobWithAnError) {
  // A sparse file far larger than restic can read before the first keepalive (10 s): it costs no
  // disk, and restic still reads every byte of it.
  const std::string big = w_->tmp.file("big");
  fs::create_directories(big);
  writeBytes(big + "/small.txt", "small\n");
  { std::ofstream(big + "/sparse.img").put('\0'); }
  fs::resize_file(big + "/sparse.img", std::uintmax_t{256} << 30);
  setBackupPaths(big);

  std::set<std::string> before;
  for (const auto& j : jobs()) before.insert(text(j, {"id"}));
  const std::string cmdId = queue("run-now", {{"cycle", "day"}});

  // The new job, aborted on the dev server at once: its first keepalive brings the abort.
  std::string jobId;
  ASSERT_TRUE(server().waitFor(
      "/jobs?client=current",
      [&](const json::Value& v) {
        for (const auto& j : at(v, {"jobs"})) {
          if (!before.count(text(j, {"id"}))) jobId = text(j, {"id"});
        }
        return !jobId.empty();
      },
      30s))
      << w_->log();
  ASSERT_EQ(server().control("POST", "/jobs/" + jobId + "/abort").first, 200);

  // restic runs for this job, as a child of the agent.
  std::vector<pid_t> restic;
  (void)testing::eventually(
      [&] { return !(restic = childrenNamed(w_->agent.pid(), "restic")).empty(); }, 30s, 20ms);
  ASSERT_EQ(restic.size(), 1u) << w_->log();

  json::Value report = reportOf(cmdId, 60s);
  EXPECT_EQ(text(report, {"status"}), "error") << report.dump();
  EXPECT_NE(text(report, {"error"}).find("restic backup failed"), std::string::npos)
      << report.dump();

  auto [status, job] = server().control("GET", "/jobs/" + jobId);
  ASSERT_EQ(status, 200);
  EXPECT_GE(integer(job, {"keepalives"}), 1) << job.dump();
  EXPECT_EQ(integer(job, {"ends"}), 1) << job.dump();
  EXPECT_EQ(text(job, {"end", "status"}), "error") << job.dump();
  EXPECT_EQ(at(job, {"end", "error"}), at(report, {"error"})) << job.dump();
  EXPECT_EQ(at(job, {"end", "stats", "snapshot_id"}), json::Value("")) << job.dump();

  // The job's restic was killed and reaped before the job was reported; none is left.
  pid_t ppid = -1;
  std::string comm;
  EXPECT_FALSE(processInfo(restic[0], ppid, comm) && ppid == w_->agent.pid())
      << "restic " << restic[0] << " still runs";
  EXPECT_TRUE(childrenNamed(w_->agent.pid(), "restic").empty());
  const std::string log = w_->log();
  size_t abortLine = log.find("job " + jobId + ": abort requested");
  size_t failLine = log.find("job day (" + jobId + "): ");
  EXPECT_NE(abortLine, std::string::npos) << log;
  EXPECT_NE(failLine, std::string::npos) << log;
  EXPECT_LT(abortLine, failLine) << log;
}

// The value of one series on a /metrics page ("" when the page has none): the line that starts
// with the series and a blank.
std::string seriesValue(const std::string& page, const std::string& series) {
  for (const auto& line : testing::splitLines(page)) {
    if (line.rfind(series + " ", 0) == 0) return line.substr(series.size() + 1);
  }
  return "";
}

// What monitoring reads of a real backup: `ivra-agent health --json`, and the metrics file as the
// real node_exporter's textfile collector serves it. A failed run that follows turns the kind's
// success to 0 and leaves its last success where it was.
TEST_F(AgentE2ETest, HealthAndNodeExporterShowARealBackup) {
  const char* exporter = "/usr/bin/prometheus-node-exporter";
  if (::access(exporter, X_OK) != 0) GTEST_SKIP() << "prometheus-node-exporter is not installed";
  const std::string src = w_->tmp.file("monitored");
  fs::create_directories(src);
  writeBytes(src + "/a.txt", "watched\n");
  writeBytes(src + "/b.txt", "and counted\n");
  setBackupPaths(src);
  const auto before = std::chrono::system_clock::now();
  json::Value ran = order("run-now", {{"cycle", "week"}});
  ASSERT_EQ(text(ran, {"status"}), "done") << ran.dump() << "\n" << w_->log();
  const json::Value job = jobs().back();
  const std::string snapshot = text(job, {"end", "stats", "snapshot_id"});
  ASSERT_FALSE(snapshot.empty()) << job.dump();

  const std::string dataDir = w_->programData + "/Ivra/Agent";
  ProgramRun health =
      runProgram({IVRA_AGENT_EXE, "health", "--json"}, {{"ProgramData", w_->programData}}, 30s);
  auto parsed = json::decodeWhole(health.output.substr(0, health.output.find('\n')));
  ASSERT_TRUE(parsed.ok()) << health.output;
  const json::Value& h = *parsed;
  EXPECT_EQ(health.exitCode, 0) << health.output;
  EXPECT_EQ(at(h, {"running"}), true) << health.output;
  EXPECT_EQ(at(h, {"pid"}), w_->agent.pid());
  EXPECT_EQ(at(h, {"problems"}), json::Value::array()) << health.output;
  EXPECT_EQ(text(h, {"kinds", "run-now", "lastResult"}), "ok") << health.output;
  EXPECT_EQ(text(h, {"kinds", "run-now", "snapshot"}), snapshot) << health.output;
  EXPECT_EQ(integer(h, {"kinds", "run-now", "unreadableFiles"}), 0) << health.output;
  EXPECT_FALSE(text(h, {"certificateExpires"}).empty()) << health.output;
  // The paths the write-server sent last, not install's.
  EXPECT_EQ(at(h, {"backupPaths"}), json::Value::array({src})) << health.output;

  const int port = testing::closedPort();
  auto child = devserver::Child::start(
      devserver::ChildSpec{{exporter, "--collector.disable-defaults", "--collector.textfile",
                            "--collector.textfile.directory=" + dataDir,
                            "--web.listen-address=127.0.0.1:" + std::to_string(port)},
                           {}});
  ASSERT_TRUE(child.ok()) << child.error().message();
  devserver::Child nodeExporter = std::move(*child);
  httplib::Client scrape("127.0.0.1", port);
  auto metrics = [&] {
    std::string page;
    testing::eventually(
        [&] {
          auto res = scrape.Get("/metrics");
          if (!res || res->status != 200) return false;
          page = res->body;
          return true;
        },
        20s, 50ms);
    return page;
  };
  const std::string kind = R"({kind="run-now"})";
  std::string page = metrics();
  ASSERT_FALSE(page.empty()) << "node_exporter did not answer on port " << port;
  EXPECT_EQ(seriesValue(page, "node_textfile_scrape_error"), "0") << page;
  const std::string client = text(server().control("GET", "/clients/current").second, {"id"});
  EXPECT_EQ(seriesValue(page, "ivra_agent_info{client_id=\"" + client + "\",version=\"" +
                                  IVRA_AGENT_VERSION + "\"}"),
            "1")
      << page;
  EXPECT_EQ(seriesValue(page, "ivra_agent_up"), "1") << page;
  EXPECT_EQ(seriesValue(page, "ivra_agent_server_reachable"), "1") << page;
  EXPECT_EQ(seriesValue(page, "ivra_agent_backup_last_run_success" + kind), "1") << page;
  EXPECT_EQ(seriesValue(page, "ivra_agent_backup_unreadable_files" + kind), "0") << page;
  const auto seconds = [&](const std::string& series) {
    return std::atof(seriesValue(page, series).c_str());
  };
  const double startedAt = std::chrono::duration<double>(before.time_since_epoch()).count();
  const double success = seconds("ivra_agent_backup_last_success_timestamp_seconds" + kind);
  EXPECT_GE(success, std::floor(startedAt)) << page;
  EXPECT_GE(success, seconds("ivra_agent_backup_last_run_timestamp_seconds" + kind)) << page;
  EXPECT_GT(seconds("ivra_agent_backup_last_duration_seconds" + kind), 0) << page;
  EXPECT_GE(seconds("ivra_agent_last_contact_timestamp_seconds"), std::floor(startedAt)) << page;
  EXPECT_GT(seconds("ivra_agent_client_certificate_expiry_timestamp_seconds"), startedAt + 86400)
      << page;

  // A backup of a folder that is not there fails: never 1 for it, and the success stays.
  setBackupPaths(w_->tmp.file("no-such-folder"));
  json::Value failed = order("run-now", {{"cycle", "week"}});
  ASSERT_EQ(text(failed, {"status"}), "error") << failed.dump();
  page = metrics();
  EXPECT_EQ(seriesValue(page, "ivra_agent_backup_last_run_success" + kind), "0") << page;
  EXPECT_EQ(seconds("ivra_agent_backup_last_success_timestamp_seconds" + kind), success) << page;
  nodeExporter.stop();

  ProgramRun after =
      runProgram({IVRA_AGENT_EXE, "health"}, {{"ProgramData", w_->programData}}, 30s);
  // An ordered backup that failed is a problem until a later backup of the machine succeeds.
  EXPECT_EQ(after.exitCode, 3) << after.output;
  EXPECT_NE(after.output.find("run-now    last run "), std::string::npos) << after.output;
  EXPECT_NE(after.output.find("\n  last run-now backup failed: "), std::string::npos)
      << after.output;
  EXPECT_NE(after.output.find("backup paths: " + w_->tmp.file("no-such-folder") + "\n"),
            std::string::npos)
      << after.output;
}

// restic itself on the world's repository (not through the agent).
ProgramRun resticOn(World& w, std::vector<std::string> args) {
  const std::string& state = w.stateDir;
  std::vector<std::string> argv = {w.resticBin,         "-r",
                                   w.repoUrl,           "--no-cache",
                                   "--cacert",          state + "/ivra-mtls-ca.crt",
                                   "--tls-client-cert", state + "/client.pem"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, {{"RESTIC_PASSWORD", w.repoPassword}}, 60s);
}

// Whether a PID namespace can be made here (as root it can): the agent then runs as its first
// process, PID 1 as in a container, where a signal without a handler is ignored.
bool pidNamespaceAvailable() {
  auto unshare = devserver::findProgram("unshare");
  if (!unshare) return false;
  ProgramRun probe =
      runProgram({*unshare, "--pid", "--fork", "--kill-child", "/bin/true"}, {}, 30s);
  return probe.exitCode == 0;
}

// `ivra-agent run` in the console ended by SIGTERM (kill, a container's stop) in the middle of a
// backup: restic is interrupted and removes its own lock, the job's end reaches the write-server,
// and the agent exits with no restic left behind.
TEST(AgentStop, SigtermDuringABackupLeavesNoResticNoLockAndEndsTheJob) {
  World w;
  std::vector<std::string> launcher;
  const bool asPid1 = pidNamespaceAvailable();
  if (asPid1) launcher = {*devserver::findProgram("unshare"), "--pid", "--fork", "--kill-child"};
  struct Cleanup {
    World& w;
    ~Cleanup() {
      w.agent.terminate(5s);
      if (w.drain.joinable()) w.drain.join();
      w.agent.stop();
    }
  } cleanup{w};
  setUpWorld(w, launcher);
  ASSERT_FALSE(HasFatalFailure());

  // The agent's own process: the launcher's child, or the child itself.
  pid_t agentPid = w.agent.pid();
  if (asPid1) {
    std::vector<pid_t> found;
    ASSERT_TRUE(testing::eventually(
        [&] { return !(found = childrenNamed(w.agent.pid(), "ivra-agent")).empty(); }, 30s))
        << w.log();
    agentPid = found.front();
  }

  // A sparse file far larger than restic reads in the time the test needs: no disk, long reading.
  const std::string big = w.tmp.file("big");
  fs::create_directories(big);
  writeBytes(big + "/small.txt", "small\n");
  { std::ofstream(big + "/sparse.img").put('\0'); }
  fs::resize_file(big + "/sparse.img", std::uintmax_t{256} << 30);
  json::Value paths = {{"backupPaths", json::Value::array({big})}};
  ASSERT_EQ(w.server->control("POST", "/clients/current/schedule", paths.dump()).first, 200);
  json::Value cmd = {{"command", "run-now"}, {"params", {{"cycle", "day"}}}};
  ASSERT_EQ(w.server->control("POST", "/clients/current/commands", cmd.dump()).first, 200);

  // The backup is under way once restic runs as the agent's child and holds its lock. (The stop
  // may land while restic is still arming the clean-up of that lock; the lock goes all the same.)
  std::vector<pid_t> restic;
  ASSERT_TRUE(testing::eventually(
      [&] {
        restic = childrenNamed(agentPid, "restic");
        if (restic.empty()) return false;
        ProgramRun locks = resticOn(w, {"--no-lock", "list", "locks"});
        return locks.exitCode == 0 && !locks.output.empty();
      },
      90s, 200ms))
      << w.log();

  ASSERT_EQ(::kill(agentPid, SIGTERM), 0);
  pid_t ppid = -1;
  std::string comm;
  bool ended = testing::eventually([&] { return !processInfo(agentPid, ppid, comm); }, 90s);
  ASSERT_TRUE(ended) << "the agent did not end on SIGTERM\n" << w.log();
  int status = w.agent.wait(std::chrono::steady_clock::now() + 30s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << w.log();
  if (w.drain.joinable()) w.drain.join();

  for (pid_t r : restic) {
    EXPECT_FALSE(processInfo(r, ppid, comm) && comm == "restic") << "restic " << r << " left";
  }
  ProgramRun locks = resticOn(w, {"--no-lock", "list", "locks"});
  EXPECT_EQ(locks.exitCode, 0) << locks.output;
  EXPECT_EQ(locks.output, "") << "restic left its lock\n" << w.log();

  json::Value jobs = at(w.server->control("GET", "/jobs?client=current").second, {"jobs"});
  ASSERT_EQ(jobs.size(), 1u) << jobs.dump();
  EXPECT_EQ(integer(jobs[0], {"ends"}), 1) << jobs.dump();
  EXPECT_EQ(text(jobs[0], {"end", "status"}), "error") << jobs.dump();
  EXPECT_NE(w.log().find("stop requested (signal 15)"), std::string::npos) << w.log();
}

}  // namespace
}  // namespace ivra::e2e
