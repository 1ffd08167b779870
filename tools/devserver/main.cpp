// ivra-devserver: a stand-in for the backup server on 127.0.0.1, for people and end-to-end
// tests. See README.md beside this file.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <thread>

#include "control.h"
#include "front.h"
#include "pki.h"
#include "platform/fs.h"
#include "repos.h"
#include "store.h"
#include "util/log.h"

namespace ivra::devserver {
namespace {

constexpr const char* kUsage =
    "usage: ivra-devserver [--state DIR] [--port N] [--control-port N]\n"
    "                      [--admin-user NAME] [--admin-password TEXT]\n"
    "                      [--rclone PATH] [--restic PATH] [--verbose]\n"
    "Administrator login also from IVRA_DEVSERVER_ADMIN_USER and IVRA_DEVSERVER_ADMIN_PASSWORD;\n"
    "without a password one is made and written to <state>/admin-password.\n";

struct Flags {
  std::string state = "devserver-state";
  // For either port, 0 asks for a free one; the ready line reports the number that was bound.
  int port = 8443;
  int controlPort = 8444;
  std::string adminUser, adminPassword;
  std::string rclone = "rclone", restic = "restic";
  bool verbose = false;
};

// Environment values are read first, so a flag overrides them, and a repeated flag keeps its last
// value. Both "--port=9000" and "--port 9000" are accepted.
Result<Flags> parseFlags(int argc, char** argv) {
  Flags f;
  if (const char* u = std::getenv("IVRA_DEVSERVER_ADMIN_USER")) f.adminUser = u;
  if (const char* p = std::getenv("IVRA_DEVSERVER_ADMIN_PASSWORD")) f.adminPassword = p;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--verbose" || arg == "-v") {
      f.verbose = true;
      continue;
    }
    // Help travels as an Error with exactly this message; run() compares against it to print the
    // usage without an error line.
    if (arg == "--help" || arg == "-h") return Error("help");
    std::string name = arg, value;
    // Splits at the first "=", so "--admin-password=a=b" yields the value "a=b".
    if (auto eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else if (i + 1 < argc) {
      // Takes the next argument whatever it looks like, even one that starts with "--", and moves
      // the loop past it.
      value = argv[++i];
    } else {
      return Error("flag " + arg + " needs a value");
    }
    auto number = [&](int& out) -> Status {
      char* end = nullptr;
      long v = std::strtol(value.c_str(), &end, 10);
      // The empty check is needed because strtol on "" leaves end at the terminator, just as a
      // fully read number does. "80x" stops at the x and is refused; a number too big for long is
      // clamped and then fails the range check.
      if (value.empty() || *end != '\0' || v < 0 || v > 65535) {
        return Error("bad port for " + name + ": " + value);
      }
      out = static_cast<int>(v);
      return OkStatus();
    };
    Status s;
    if (name == "--state") {
      f.state = value;
    } else if (name == "--port") {
      s = number(f.port);
    } else if (name == "--control-port") {
      s = number(f.controlPort);
    } else if (name == "--admin-user") {
      f.adminUser = value;
    } else if (name == "--admin-password") {
      f.adminPassword = value;
    } else if (name == "--rclone") {
      f.rclone = value;
    } else if (name == "--restic") {
      f.restic = value;
    } else {
      return Error("unknown flag " + name);
    }
    if (!s.ok()) return s.error();
  }
  // Also covers a variable or flag that was set but empty.
  if (f.adminUser.empty()) f.adminUser = "admin";
  return f;
}

// Signals are taken by sigwait on the calling thread alone; every thread made from here inherits
// the mask, and children get a clean one.
sigset_t blockStopSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  // A blocked signal stays pending until sigwait takes it, so one that arrives during startup is
  // acted on only after startup has finished.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return stopSignals;
}

int fatal(const std::string& what) {
  std::fprintf(stderr, "error: %s\n", what.c_str());
  return 1;
}

struct StateFolder {
  std::string dir;                // absolute, without a final "/"
  std::string adminPasswordFile;  // "" when the password came from a flag or the environment
};

// Makes the state folder private (it holds the keys and the admin password), whatever was there
// before, and settles the administrator's password: the one given, else the one kept in the
// folder, else a new one that is kept there.
Result<StateFolder> openState(Flags& f) {
  std::error_code ec;
  StateFolder state;
  state.dir = std::filesystem::absolute(f.state, ec).lexically_normal().string();
  // lexically_normal keeps a final slash ("/srv/x/../state/" becomes "/srv/state/"); it is dropped
  // here because file names are appended with their own "/".
  if (!state.dir.empty() && state.dir.back() == '/') state.dir.pop_back();
  if (auto s = platform::makeDirs(state.dir, 0700); !s.ok()) return s.error();
  if (auto s = platform::setMode(state.dir, 0700); !s.ok()) return s.error();
  // A given password is not written to the folder, and a password file from an earlier run is left
  // as it is.
  if (!f.adminPassword.empty()) return state;

  state.adminPasswordFile = state.dir + "/admin-password";
  auto existing = platform::readFile(state.adminPasswordFile);
  if (existing.ok() && !existing->empty()) {
    // Written back into the flags, from which run() hands the password to Front.
    f.adminPassword = *existing;
    return state;
  }
  f.adminPassword = randomHex(12);
  // A new password that cannot be stored ends the start, since nobody could look it up.
  if (auto s = platform::replaceFile(state.adminPasswordFile, f.adminPassword, 0600); !s.ok()) {
    return s.error();
  }
  return state;
}

// Returns 2 for bad usage, 1 for a failed start and 0 after a stop signal. The order matters:
// signals are blocked before the server threads exist, the state folder is ready before keys,
// store and token are placed in it, and rclone is started before Front, which forwards to its
// port.
int run(int argc, char** argv) {
  auto flags = parseFlags(argc, argv);
  if (!flags.ok()) {
    if (flags.error().message() != "help") {
      std::fprintf(stderr, "error: %s\n", flags.error().message().c_str());
    }
    std::fputs(kUsage, stderr);
    return 2;
  }
  Flags& f = *flags;
  sigset_t stopSignals = blockStopSignals();
  auto opened = openState(f);
  if (!opened.ok()) return fatal(opened.error().message());
  // Refers into opened, which therefore has to stay alive until the end of run().
  const std::string& state = opened->dir;

  auto pki = Pki::loadOrCreate(state);
  if (!pki.ok()) return fatal("certificates: " + pki.error().message());
  auto store = Store::open(state);
  if (!store.ok()) return fatal(store.error().message());

  // Made anew at each start and replaces the stored one, so a control client must read the file
  // again after a restart.
  std::string token = randomHex(16);
  std::string tokenFile = state + "/control-token";
  if (auto s = platform::replaceFile(tokenFile, token, 0600); !s.ok()) {
    return fatal(s.error().message());
  }

  Repos repos;
  Repos::Options ro;
  ro.dataDir = state + "/repos";
  ro.configFile = state + "/rclone.conf";
  ro.rclone = f.rclone;
  ro.restic = f.restic;
  ro.verbose = f.verbose;
  if (auto s = repos.start(ro); !s.ok()) return fatal(s.error().message());

  Front front(**store, *pki, repos,
              Front::Options{Admin{f.adminUser, f.adminPassword}, "0.0.0-dev", f.verbose});
  auto port = front.bind(f.port);
  if (!port.ok()) return fatal(port.error().message());
  std::string base = "https://127.0.0.1:" + std::to_string(*port);
  Control control(**store, token, base);
  auto controlPort = control.bind(f.controlPort);
  if (!controlPort.ok()) return fatal(controlPort.error().message());

  // Both threads use locals of run() by reference, so from here on run() must not return before
  // the two joins below.
  std::thread frontThread([&] { front.run(); });
  std::thread controlThread([&] { control.run(); });

  json::Sorted ready = {{"ready", true},
                        {"url", base},
                        {"port", *port},
                        {"controlUrl", "http://127.0.0.1:" + std::to_string(*controlPort)},
                        {"controlPort", *controlPort},
                        {"controlTokenFile", tokenFile},
                        {"caCert", pki->caCertPath()},
                        {"fingerprint", pki->serverFingerprint()},
                        {"adminUser", f.adminUser},
                        {"stateDir", state},
                        {"pid", static_cast<int>(::getpid())},
                        {"rclonePid", static_cast<int>(repos.pid())}};
  // Present only when the password lives in the file; with a given password the key is missing
  // rather than empty.
  if (!opened->adminPasswordFile.empty()) ready["adminPasswordFile"] = opened->adminPasswordFile;
  // Printed only after both ports are bound, so whoever started the process can wait for this
  // line. endl flushes it, as output to a pipe would otherwise sit in the buffer.
  std::cout << json::encode(ready) << std::endl;
  log::printf("serving {} (control http://127.0.0.1:{}), state {}", base, *controlPort, state);

  int sig = 0;
  // sigwait returns an error number, not -1, so anything but 0 means no signal was taken and the
  // wait starts over.
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  log::printf("signal {}: stopping", sig);
  // The stops must precede the joins, because front.run() serves until it is told to stop. The
  // repositories go last: a request still being finished by Front may need rclone.
  front.stop();
  control.stop();
  frontThread.join();
  controlThread.join();
  repos.stop();
  log::line("stopped");
  return 0;
}

}  // namespace
}  // namespace ivra::devserver

int main(int argc, char** argv) { return ivra::devserver::run(argc, argv); }
