#include "support/system_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace ivra::testing {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

// Starts `argv` with its output to `log`; the pid, or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
  }
  std::vector<char*> args;
  std::vector<std::string> copy = argv;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  ::_exit(127);
}

// Runs `argv` to its end; its standard output when it exited 0.
std::optional<std::string> runToEnd(const std::vector<std::string>& argv, const std::string& out) {
  pid_t pid = spawn(argv, out);
  if (pid < 0) return std::nullopt;
  int ws = 0;
  if (::waitpid(pid, &ws, 0) != pid || !WIFEXITED(ws) || WEXITSTATUS(ws) != 0) {
    return std::nullopt;
  }
  return readText(out);
}

}  // namespace

std::unique_ptr<SystemBus> SystemBus::start(const std::string& dir, std::string& why) {
  const std::string daemon = "/usr/bin/dbus-daemon";
  if (::access(daemon.c_str(), X_OK) != 0) {
    why = "no dbus-daemon (Debian: dbus)";
    return nullptr;
  }
  if (!std::filesystem::exists("/usr/lib/python3/dist-packages/dbusmock")) {
    why = "no python-dbusmock (Debian: python3-dbusmock)";
    return nullptr;
  }
  std::unique_ptr<SystemBus> bus(new SystemBus);
  bus->dir_ = dir;
  const std::string socket = dir + "/system_bus_socket";
  bus->address_ = "unix:path=" + socket;
  bus->pids_.push_back(spawn({daemon, "--session", "--nofork", "--address=" + bus->address_},
                             dir + "/dbus-daemon.log"));
  if (!eventually([&] { return std::filesystem::exists(socket); })) {
    why = "dbus-daemon did not start: " + readText(dir + "/dbus-daemon.log");
    return nullptr;
  }
  bus->env_ = std::make_unique<ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", bus->address_);
  const std::pair<const char*, const char*> services[] = {
      {"logind", "org.freedesktop.login1"},
      {"upower", "org.freedesktop.UPower"},
      {"networkmanager", "org.freedesktop.NetworkManager"},
  };
  for (const auto& [tmpl, name] : services) {
    bus->pids_.push_back(spawn({kPython, "-m", "dbusmock", "--system", "--template", tmpl, "-l",
                                dir + "/" + tmpl + ".calls"},
                               dir + "/" + tmpl + ".log"));
  }
  for (const auto& [tmpl, name] : services) {
    if (!eventually(
            [&, n = name] {
              return bus->control({"has", n}).has_value();
            },
            std::chrono::seconds(20), std::chrono::milliseconds(50))) {
      why = std::string(tmpl) + " did not come up: " + readText(dir + "/" + tmpl + ".log");
      return nullptr;
    }
  }
  return bus;
}

SystemBus::~SystemBus() {
  env_.reset();
  // The services first, then their bus.
  for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
    if (*it <= 0) continue;
    ::kill(*it, SIGTERM);
    int ws = 0;
    ::waitpid(*it, &ws, 0);
  }
}

std::optional<std::string> SystemBus::control(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kPython, IVRA_SYSTEM_BUS_MOCK};
  argv.insert(argv.end(), args.begin(), args.end());
  return runToEnd(argv, dir_ + "/control.out");
}

bool SystemBus::onBattery(bool yes) {
  return control({"battery", yes ? "true" : "false"}).has_value();
}

bool SystemBus::metered(unsigned nmMetered) {
  return control({"metered", std::to_string(nmMetered)}).has_value();
}

bool SystemBus::prepareForSleep(bool going) {
  return control({"sleep", going ? "true" : "false"}).has_value();
}

int SystemBus::inhibitCalls() const {
  int n = 0;
  for (const auto& line : splitLines(readText(dir_ + "/logind.calls"))) {
    if (line.find(" Inhibit ") != std::string::npos) ++n;
  }
  return n;
}

std::vector<std::string> SystemBus::inhibitors() {
  auto out = control({"inhibitors"});
  return out ? splitLines(*out) : std::vector<std::string>{};
}

}  // namespace ivra::testing
