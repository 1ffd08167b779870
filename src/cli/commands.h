// The console commands and the table the entry dispatches on.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "config/config.h"
#include "service/service.h"
#include "util/result.h"

namespace ivra::cli {

// Where a command reads and writes; the real process passes std::cin/cout/cerr.
struct Console {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

// The exit statuses every command shares; a command may end with others of its own (Outcome).
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // "error: <message>" on standard error
inline constexpr int kExitUsage = 2;   // no or unknown command word, or a flag it does not take

// How a command ends: its exit status and, when it failed, the error the entry prints as
// "error: <message>". A Status converts to it (success 0, an error kExitFailed), so most commands
// simply return theirs; a command with exit statuses of its own returns one made here.
struct Outcome {
  Outcome() = default;
  Outcome(Status st);  // NOLINT: implicit on purpose
  static Outcome exit(int status) {
    Outcome o;
    o.exitStatus = status;
    return o;
  }
  static Outcome failed(Error e, int status = kExitFailed) {
    Outcome o(Status(std::move(e)));
    o.exitStatus = status;
    return o;
  }

  int exitStatus = kExitOk;
  std::optional<Error> error;
};

// A flag a command takes, as its help shows it.
struct FlagRule {
  std::string name;     // without the dashes
  std::string value;    // the value's placeholder in the help; "" for a yes/no flag
  std::string meaning;  // may span lines
};

// One command: the words that start it, the arguments it reads, and its help. The help and the
// refusal of a flag it does not take are made from this row alone.
struct CommandRow {
  enum class Args {
    kIgnored,  // whatever follows the word is ignored (but --help or -h anywhere among it)
    kFlags,    // read as flags; a flag not in `flags`, a word that is no flag and a yes/no
               // flag's value that is neither yes nor no are refused before the command runs
  };
  std::vector<std::string> words;  // the first is its name, the others aliases
  Args args = Args::kIgnored;
  std::vector<FlagRule> flags;
  std::string summary;  // its line in the list of `ivra-agent --help`
  std::string help;     // what it does and what it changes, for `<word> --help`
  std::string exits;    // its exit statuses, one per line ("0  enrolled ...")
  std::function<Outcome(const std::vector<std::string>& args, Console& console)> run;
};

// The rows in the order they are looked up and listed.
const std::vector<CommandRow>& dispatchTable();

// `<word> --help`: usage, what the command does, its flags and its exit statuses. `word` must
// start a row of the table.
std::string commandHelp(std::string_view word);
std::string commandHelp(const std::vector<CommandRow>& table, std::string_view word);
// `ivra-agent --help`: every command with its summary.
std::string overviewHelp();

// Runs the command named by args[0] and returns the process exit status: the command's own
// (0 done, 1 failed with "error: <message>" on err, or a status of its own), or 2 for no or an
// unknown command word (the usage line on err, and for an unknown word a second line naming it)
// and for what a flag-reading command does not take (an error naming it, before the command has
// done anything). `--help` or `-h` anywhere after any command word prints that command's help on
// out and does nothing else.
int dispatch(const std::vector<std::string>& args, Console& console);
// The same over another table (tests).
int dispatch(const std::vector<CommandRow>& table, const std::vector<std::string>& args,
             Console& console);

// For a failure to load agent.json that comes from the system refusing this user the file (or a
// folder above it): "permission denied: run this as an administrator (<path of agent.json>)",
// since the machine may well be enrolled; nothing for any other failure.
std::optional<Error> deniedConfig(const Error& loadError);

// Shows the enrollment, or "status: not enrolled"; fails when agent.json may not be read.
Status cmdStatus(Console& console);

// health's own exit statuses, beside 0 (no problem), 1 (the command failed) and 2 (usage).
inline constexpr int kHealthProblem = 3;      // a problem was found
inline constexpr int kHealthNotEnrolled = 4;  // no enrollment (agent.json) on this machine
// Prints the running agent's status record and the problems found (--json: one JSON object).
Outcome cmdHealth(const std::vector<std::string>& args, Console& console);
Status cmdInstall(const std::vector<std::string>& args, Console& console);
// The same, telling whether it got as far as preparing the data directory.
Status cmdInstall(const std::vector<std::string>& args, Console& console, bool& prepared);
Status cmdLeave(const std::vector<std::string>& args, Console& console);
Status cmdUninstall(Console& console);
// Under the service manager: serves it, running the agent. From a console: loads agent.json and
// runs the agent in the foreground; when the configuration cannot be loaded, for whatever
// reason, fails with "not enrolled (<path of agent.json>): run 'ivra-agent install' first" and
// starts nothing.
Status cmdRun();

// A client registered on a server, with what it takes to deregister it, held in memory: one
// that install has just enrolled (its files not written yet) or is replacing (its files gone).
struct Registration {
  config::Config cfg;  // ClientID, ServerURL and WriteBaseURL are used
  api::Client::Pem pem;
};

// Tells the write-server with the client's own certificate that the client leaves. Only a 2xx
// reply counts: a certificate the server refuses (403, say) leaves the client registered.
Status leaveServer(const api::Client& client, std::chrono::milliseconds deadline);
Status leaveServer(const Registration& r, std::chrono::milliseconds deadline);

// What a failed deregistration leaves behind, for the warning that says so:
// "client <id> stays registered on the server <url>: remove it there".
std::string leftBehind(const config::Config& cfg);

// The two steps of leave and uninstall. A deregistration that fails (also when the key or
// certificates can no longer be loaded) is a warning naming the client that stays registered and
// its server; it tells whether the server was told.
enum class Deregistration { kDone, kFailed, kNotEnrolled };
Deregistration deregister(Console& console);
// Removes the service with `uninstallService` (tests pass one that fails; a failure is a warning),
// then the data directory, and the folder above it when that is left empty. Returns whether the
// service was removed, and the failure to remove the data directory, which names what is left.
struct Wiped {
  bool service = false;
  Status data;
};
Wiped wipe(Console& console, const std::function<Status()>& uninstallService = service::Uninstall);

inline constexpr const char* kUsage =
    "usage: ivra-agent {install|run|status|leave|uninstall|version}\n";

}  // namespace ivra::cli
