// The console commands and the table the entry dispatches on.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "service/service.h"
#include "util/result.h"

namespace ivra::cli {

// Where a command reads and writes; the real process passes std::cin/cout/cerr.
struct Console {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

struct CommandRow {
  std::string word;
  bool passesArgs;  // whether the arguments after the word reach the command
  std::function<Status(const std::vector<std::string>& args, Console& console)> run;
  // For a command whose exit status says more than done or failed: returns it, and `run` is
  // not used.
  std::function<int(const std::vector<std::string>& args, Console& console)> exitStatus = {};
};

// The rows in the order they are looked up.
const std::vector<CommandRow>& dispatchTable();

// Runs the command named by args[0] and returns the process exit status: 0 done, 1 the command
// failed ("error: <message>" on err), 2 no or unknown command word (the usage line on err).
int dispatch(const std::vector<std::string>& args, Console& console);

Status cmdStatus(Console& console);

// health's exit statuses (1 stays "the command failed", 2 the usage error).
inline constexpr int kHealthOk = 0;
inline constexpr int kHealthProblem = 3;     // a problem was found
inline constexpr int kHealthNotEnrolled = 4;  // no enrollment (agent.json) on this machine
// Prints the running agent's status record and the problems found (--json: one JSON object);
// returns one of the statuses above.
int cmdHealth(const std::vector<std::string>& args, Console& console);
Status cmdInstall(const std::vector<std::string>& args, Console& console);
Status cmdLeave(const std::vector<std::string>& args, Console& console);
Status cmdUninstall(Console& console);
// Under the service manager: serves it, running the agent. From a console: loads agent.json and
// runs the agent in the foreground; when the configuration cannot be loaded, for whatever
// reason, fails with "not enrolled (<path of agent.json>): run 'ivra-agent install' first" and
// starts nothing.
Status cmdRun();

// The two steps of leave and uninstall; each reports its own failure as a warning and goes on.
void deregister(Console& console);
// Removes the service with `uninstallService` (tests pass one that fails), then the data
// directory.
void wipe(Console& console, const std::function<Status()>& uninstallService = service::Uninstall);

inline constexpr const char* kUsage =
    "usage: ivra-agent {install|run|status|leave|uninstall|version}\n";

}  // namespace ivra::cli
