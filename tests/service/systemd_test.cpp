// The systemd unit and the systemctl steps around it, with a stand-in systemctl that records its
// calls; the machine's own systemd is never touched.
#include "service/linux/systemd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "service/service.h"
#include "support/temp_dir.h"

namespace ivra::service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The unit around its sandbox, which the next tests judge with systemd's own tools.
TEST(UnitText, WholeUnit) {
  Result<std::string> text = unitText("/usr/local/bin/ivra-agent", {});
  ASSERT_TRUE(text.ok()) << text.error().message();
  const std::string head =
      "# ivra-agent: IVRA Kestle client agent.\n"
      "# Written by \"ivra-agent install\"; \"ivra-agent uninstall\" removes it.\n"
      "[Unit]\n"
      "Description=IVRA device agent\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "Environment=IVRA_AGENT_SERVICE=1\n"
      "ExecStart=/usr/local/bin/ivra-agent run\n"
      "Restart=on-abnormal\n"
      "RestartSec=10\n"
      "KillSignal=SIGTERM\n"
      "CPUWeight=20\n"
      "IOWeight=20\n";
  const std::string tail =
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  ASSERT_GT(text->size(), head.size() + tail.size());
  EXPECT_EQ(text->substr(0, head.size()), head);
  EXPECT_EQ(text->substr(text->size() - tail.size()), tail);
}

// Nothing in the sandbox narrows what the agent sees of the file system or may restore: backups
// read any path and restores write where the administrator asked, /tmp and /home included, with
// the owners, set-id bits and device nodes the snapshot holds.
TEST(UnitText, SandboxKeepsTheFileSystemInView) {
  Result<std::string> text = unitText("/usr/local/bin/ivra-agent", {});
  ASSERT_TRUE(text.ok());
  for (const char* hiding :
       {"PrivateTmp", "ProtectSystem", "ProtectHome", "ReadOnlyPaths", "InaccessiblePaths",
        "TemporaryFileSystem", "PrivateDevices", "PrivateUsers", "RootDirectory", "DynamicUser",
        "User=", "RestrictSUIDSGID", "ProtectProc", "ProcSubset", "DevicePolicy", "DeviceAllow",
        // It hides /usr/lib/modules; and it implies a device allow-list that refuses mknod.
        "ProtectKernelModules", "ProtectClock"}) {
    EXPECT_THAT(*text, Not(HasSubstr(std::string("\n") + hiding))) << hiding;
  }
  // No core dump carries the repository password; files the agent makes are its own.
  EXPECT_THAT(*text, HasSubstr("\nLimitCORE=0\n"));
  EXPECT_THAT(*text, HasSubstr("\nUMask=0077\n"));
}

struct Analyzed {
  int exitCode = -1;
  std::string output;
};

Analyzed systemdAnalyze(std::vector<std::string> args) {
  Result<std::string> program = platform::lookPath("systemd-analyze");
  if (!program) return {-1, "systemd-analyze not found (scripts/deps.sh installs systemd)"};
  platform::ProcessIO io;
  io.stderrMode = platform::StderrMode::kMerge;
  platform::ProcessSpec analyze{*program, std::move(args), {}};
  Result<platform::ProcessOutcome> r = platform::runProcess(Context::background(), analyze, io);
  if (!r) return {-1, r.error().message()};
  return {r->signal != 0 ? -1 : r->exitCode, r->out};
}

// systemd's own judges, run on the unit file without a running systemd: the unit is valid as
// written (no unknown or misplaced directive, which systemd would only warn about and ignore),
// and its exposure stays at 5.0 or lower.
TEST(UnitText, SystemdAcceptsTheUnitAndRatesItsExposureAtMostFive) {
  ivra::testing::TempDir dir;
  // verify checks that ExecStart names an executable file: a blank in its path too.
  const std::string exe = dir.file("ivra agent");
  ASSERT_TRUE(platform::writeFile(exe, "#!/bin/sh\n", 0755).ok());
  ASSERT_TRUE(platform::makeExecutable(exe).ok());
  Result<std::string> text = unitText(exe, {{"ProgramData", "/srv/ivra data"}});
  ASSERT_TRUE(text.ok());
  const std::string unit = dir.file("ivra-agent.service");
  ASSERT_TRUE(platform::writeFile(unit, *text, 0644).ok());

  Analyzed verify = systemdAnalyze({"verify", "--man=no", unit});
  EXPECT_EQ(verify.exitCode, 0) << verify.output;
  EXPECT_EQ(verify.output, "");

  Analyzed security = systemdAnalyze({"security", "--offline=true", "--threshold=50", unit});
  EXPECT_EQ(security.exitCode, 0) << security.output;
  std::size_t at = security.output.find("Overall exposure level for ivra-agent.service: ");
  ASSERT_NE(at, std::string::npos) << security.output;
  double exposure = std::stod(security.output.substr(
      at + std::string_view("Overall exposure level for ivra-agent.service: ").size()));
  EXPECT_LE(exposure, 5.0) << security.output;
  std::cout << "exposure " << exposure << "\n";
}

std::string lineStartingWith(const std::string& text, const std::string& prefix) {
  std::size_t at = text.find("\n" + prefix);
  if (at == std::string::npos) return "";
  std::size_t end = text.find('\n', at + 1);
  return text.substr(at + 1, end - at - 1);
}

// systemd would otherwise split the path at blanks and expand %-specifiers; "$" stays literal in
// the executable's path.
TEST(UnitText, ExecutablePathStaysLiteral) {
  struct {
    std::string path, line;
  } cases[] = {
      {"/opt/ivra agent/ivra-agent", R"(ExecStart="/opt/ivra agent/ivra-agent" run)"},
      {"/opt/100%/ivra-agent", "ExecStart=/opt/100%%/ivra-agent run"},
      {"/opt/$HOME/ivra-agent", "ExecStart=/opt/$HOME/ivra-agent run"},
      {"/opt/a;b/ivra-agent", "ExecStart=/opt/a;b/ivra-agent run"},
      {"/opt/sauvegarde été/ivra-agent", R"(ExecStart="/opt/sauvegarde été/ivra-agent" run)"},
  };
  for (const auto& c : cases) {
    Result<std::string> text = unitText(c.path, {});
    ASSERT_TRUE(text.ok()) << c.path;
    EXPECT_EQ(lineStartingWith(*text, "ExecStart="), c.line) << c.path;
  }
}

// A line break would start a directive of the installer's choosing; quotes, backslashes and
// control characters make systemd refuse the unit, so they are refused before anything is written.
TEST(UnitText, RefusesPathsSystemdCannotRun) {
  for (std::string path :
       {"", "ivra-agent", "./ivra-agent", "/opt/x\n[Service]\nUser=nobody", "/opt/x\r/ivra-agent",
        "/opt/\x7f", "/opt/a\tb/ivra-agent", "/opt/it's/ivra-agent", "/opt/\"q\"/ivra-agent",
        "/opt/a\\b/ivra-agent"}) {
    EXPECT_FALSE(unitText(path, {}).ok()) << path;
  }
}

TEST(UnitText, EnvironmentValuesStayLiteral) {
  Result<std::string> text =
      unitText("/usr/bin/ivra-agent", {{"ProgramData", R"(/srv/my "data"\100%/$x)"}, {"A_1", "v"}});
  ASSERT_TRUE(text.ok());
  EXPECT_THAT(*text, HasSubstr("Environment=IVRA_AGENT_SERVICE=1\n"
                               R"(Environment="ProgramData=/srv/my \"data\"\\100%%/$x")"
                               "\nEnvironment=\"A_1=v\"\n"));

  EXPECT_FALSE(unitText("/usr/bin/ivra-agent", {{"ProgramData", "/srv\nUser=nobody"}}).ok());
  for (const char* name : {"", "1A", "A B", "A=B"}) {
    EXPECT_FALSE(unitText("/usr/bin/ivra-agent", {{name, "v"}}).ok()) << name;
  }
}

TEST(IsService, DecidedByTheUnitsVariableAlone) {
  struct {
    const char* value;  // nullptr: unset
    bool want;
  } cases[] = {{nullptr, false}, {"1", true},    {"0", false},
               {"", false},      {"yes", false}, {" 1", false}};
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv(kServiceEnvVar);
    } else {
      ::setenv(kServiceEnvVar, c.value, 1);
    }
    EXPECT_EQ(IsService(), c.want) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv(kServiceEnvVar);
}

// A unit folder and a systemctl that appends each call's arguments to calls.log, failing (with
// systemctl's kind of message) when its first argument is `failOn` ("*": always).
class SystemdFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    unitDir = dir.file("system");
    ASSERT_TRUE(platform::makeDirs(unitDir + "/multi-user.target.wants", 0755).ok());
    options.unitDir = unitDir;
    options.systemctl = dir.file("systemctl");
    useSystemctl("none");
  }

  void useSystemctl(const std::string& failOn) {
    std::string script =
        "#!/bin/sh\n"
        "printf '%s\\n' \"$*\" >> '" +
        dir.file("calls.log") +
        "'\n"
        "case \"$1\" in " +
        failOn +
        ")\n"
        "  echo 'Job for ivra-agent.service failed.' >&2\n"
        "  echo 'See \"systemctl status ivra-agent.service\" for details.' >&2\n"
        "  exit 1;;\n"
        "esac\n";
    ASSERT_TRUE(platform::writeFile(options.systemctl, script, 0755).ok());
    ASSERT_TRUE(platform::makeExecutable(options.systemctl).ok());
  }

  std::vector<std::string> calls() {
    std::vector<std::string> out;
    Result<std::string> log = platform::readFile(dir.file("calls.log"));
    if (!log) return out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = log->find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(log->substr(start, nl - start));
    }
    return out;
  }

  bool exists(const std::string& path) {
    auto info = platform::statNoFollow(path);
    return info.ok() && info->exists;
  }

  std::string unitPath() { return unitDir + "/ivra-agent.service"; }
  std::string wantsLink() { return unitDir + "/multi-user.target.wants/ivra-agent.service"; }

  // What "systemctl enable" would leave behind.
  void placeInstalledUnit() {
    ASSERT_TRUE(platform::writeFile(unitPath(), "[Unit]\n", 0644).ok());
    ASSERT_EQ(::symlink(unitPath().c_str(), wantsLink().c_str()), 0);
  }

  ivra::testing::TempDir dir;
  std::string unitDir;
  SystemdOptions options;
  const std::string exe = "/opt/ivra agent/ivra-agent";
};

TEST_F(SystemdFixture, InstallWritesUnitThenReloadsEnablesAndRestarts) {
  ASSERT_TRUE(platform::writeFile(unitPath(), "[Unit]\nDescription=old\n", 0600).ok());
  options.environment = {{"ProgramData", "/srv/data"}};

  Status s = installUnit(exe, options);
  ASSERT_TRUE(s.ok()) << s.error().message();

  Result<std::string> written = platform::readFile(unitPath());
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written, *unitText(exe, options.environment));
  EXPECT_EQ(platform::statNoFollow(unitPath())->mode, 0644);
  // restart, not start: a service that is already running picks up the new unit.
  EXPECT_THAT(calls(), ElementsAre("daemon-reload", "enable ivra-agent.service",
                                   "restart ivra-agent.service"));
}

TEST_F(SystemdFixture, InstallReturnsTheFirstFailingStepAndKeepsTheUnit) {
  struct {
    std::string failOn;
    std::vector<std::string> calls;
  } cases[] = {
      {"daemon-reload", {"daemon-reload"}},
      {"enable", {"daemon-reload", "enable ivra-agent.service"}},
      {"restart", {"daemon-reload", "enable ivra-agent.service", "restart ivra-agent.service"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failOn);
    (void)platform::removeTree(dir.file("calls.log"));
    useSystemctl(c.failOn);

    Status s = installUnit(exe, options);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "systemctl " + c.calls.back() +
                                       ": exit status 1: Job for ivra-agent.service failed.; "
                                       "See \"systemctl status ivra-agent.service\" for details.");
    EXPECT_EQ(calls(), c.calls);
    EXPECT_TRUE(exists(unitPath()));
  }
}

// configure's restart: only a unit that is active is restarted; a failing restart is an error.
TEST_F(SystemdFixture, RestartOnlyAnActiveUnit) {
  struct {
    std::string failOn;
    std::optional<bool> restarted;  // nothing: an error
    std::vector<std::string> calls;
  } cases[] = {
      {"none", true, {"is-active --quiet ivra-agent.service", "restart ivra-agent.service"}},
      {"is-active", false, {"is-active --quiet ivra-agent.service"}},
      {"restart",
       std::nullopt,
       {"is-active --quiet ivra-agent.service", "restart ivra-agent.service"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failOn);
    (void)platform::removeTree(dir.file("calls.log"));
    useSystemctl(c.failOn);
    Result<bool> r = restartUnitIfActive(options);
    EXPECT_EQ(r.ok() ? std::optional<bool>(*r) : std::nullopt, c.restarted);
    EXPECT_EQ(calls(), c.calls);
  }
  options.systemctl = dir.file("no-such-systemctl");
  Result<bool> none = restartUnitIfActive(options);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

TEST_F(SystemdFixture, InstallWithoutSystemdWritesNothing) {
  options.systemctl = dir.file("no-such-systemctl");
  Status s = installUnit(exe, options);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().message(), HasSubstr("systemd is not available"));
  EXPECT_FALSE(exists(unitPath()));
}

TEST_F(SystemdFixture, InstallRefusesAnUnsafePathBeforeTouchingAnything) {
  Status s = installUnit("/opt/x\nExecStartPre=/bin/evil", options);
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(exists(unitPath()));
  EXPECT_THAT(calls(), IsEmpty());
}

TEST_F(SystemdFixture, UninstallStopsDisablesRemovesAndReloads) {
  placeInstalledUnit();
  Status s = uninstallUnit(options);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_THAT(calls(), ElementsAre("stop ivra-agent.service", "disable ivra-agent.service",
                                   "daemon-reload"));
  EXPECT_FALSE(exists(unitPath()));
  EXPECT_FALSE(exists(wantsLink()));
}

TEST_F(SystemdFixture, UninstallWithoutAUnitSucceedsAndCallsNothing) {
  EXPECT_TRUE(uninstallUnit(options).ok());
  EXPECT_THAT(calls(), IsEmpty());
}

// No systemd at all, or a systemctl that finds no running systemd (a container): the unit and its
// enablement link still go, and that is success.
TEST_F(SystemdFixture, UninstallWithoutWorkingSystemdRemovesTheFiles) {
  for (bool systemctlPresent : {false, true}) {
    SCOPED_TRACE(systemctlPresent ? "systemctl fails" : "no systemctl");
    placeInstalledUnit();
    if (systemctlPresent) {
      useSystemctl("*");
      options.systemctl = dir.file("systemctl");
    } else {
      options.systemctl = dir.file("no-such-systemctl");
    }
    Status s = uninstallUnit(options);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_FALSE(exists(unitPath()));
    EXPECT_FALSE(exists(wantsLink()));
  }
}

// The service's pid as systemctl shows it, and 0 for whatever is not one (a stopped unit shows 0).
TEST_F(SystemdFixture, RunningPidIsTheUnitsMainPid) {
  struct Case {
    std::string answer;  // what `systemctl show` prints
    bool fails;
    long pid;
  } cases[] = {
      {"4242\n", false, 4242}, {"0\n", false, 0},   {"", false, 0},
      {"12ab\n", false, 0},    {"4242\n", true, 0}, {"99999999999999999999\n", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$*\" > '" + dir.file("calls.log") +
                         "'\nprintf '" + c.answer + "'\n" + (c.fails ? "exit 1\n" : "");
    ASSERT_TRUE(platform::writeFile(options.systemctl, script, 0755).ok());
    ASSERT_TRUE(platform::makeExecutable(options.systemctl).ok());
    EXPECT_EQ(runningPid(options), c.pid);
    EXPECT_THAT(calls(),
                ::testing::ElementsAre("show --property=MainPID --value ivra-agent.service"));
  }
  options.systemctl = dir.file("no-such-systemctl");
  EXPECT_EQ(runningPid(options), 0);
}

}  // namespace
}  // namespace ivra::service
