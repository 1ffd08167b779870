#include <fmt/format.h>

#include <algorithm>
#include <ostream>
#include <sstream>

#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/install.h"
#include "cli/policy_flags.h"
#include "cli/version.h"
#include "platform/defaults.h"
#include "service/service.h"
#include "util/printable.h"

namespace ivra::cli {
namespace {

Status printVersion(Console& c) {
  c.out << "ivra-agent " << kVersion << "\n";
  return OkStatus();
}

// Where a flag's meaning starts in the help, and where the meaning of a line of the command list.
constexpr std::size_t kFlagColumn = 24;
constexpr std::size_t kCommandColumn = 24;

// `head` padded to `column`, then the text, its further lines indented to the same column; a
// head that reaches the column has the text start on the next line.
void column(std::ostringstream& out, const std::string& head, const std::string& text,
            std::size_t col) {
  out << head;
  if (head.size() + 1 >= col) {
    out << "\n" << std::string(col, ' ');
  } else {
    out << std::string(col - head.size(), ' ');
  }
  for (char c : text) {
    out << c;
    if (c == '\n') out << std::string(col, ' ');
  }
  out << "\n";
}

const CommandRow* findRow(const std::vector<CommandRow>& table, std::string_view word) {
  for (const CommandRow& row : table) {
    if (std::find(row.words.begin(), row.words.end(), word) != row.words.end()) return &row;
  }
  return nullptr;
}

bool isHelpWord(const std::string& arg) { return arg == "--help" || arg == "-h"; }

std::vector<FlagRule> installFlags() {
  return {
      {"server", "URL",
       "the server's address (https:// when no scheme is given); without\n"
       "it, --proto (default https), --ip and --port (default 8000)"},
      {"proto", "SCHEME", "the scheme of the address made without --server"},
      {"ip", "HOST", "the host of the address made without --server (asked when absent)"},
      {"port", "PORT", "the port of the address made without --server (asked when absent)"},
      {"yes", "", "trust the server's certificate without asking"},
      {"fingerprint", "HEX",
       "trust the server only if its certificate's SHA-256 fingerprint\n"
       "is HEX (64 hexadecimal digits, colons allowed); no question"},
      {"username", "NAME", "the administrator's user name on the server"},
      {"password-file", "PATH",
       "read the administrator's password from PATH, or with - from\n"
       "standard input (after the answers to any questions); one\n"
       "trailing line end is dropped"},
      {"password", "TEXT", "the password itself: visible to other users of this machine"},
      {"paths", "A,B",
       fmt::format("the folders to back up (default {})", platform::defaultBackupPath())},
      {"no-service", "", "install no service; start the agent with 'ivra-agent run'"},
  };
}

std::vector<FlagRule> installFlagsWithPolicy() {
  std::vector<FlagRule> rules = installFlags();
  for (FlagRule& r : policyFlagRules()) rules.push_back(std::move(r));
  return rules;
}

}  // namespace

Outcome::Outcome(Status st) {
  if (!st) {
    error = st.error();
    exitStatus = kExitFailed;
  }
}

const std::vector<CommandRow>& dispatchTable() {
  using Args = const std::vector<std::string>&;
  using A = CommandRow::Args;
  static const std::vector<CommandRow> table = {
      {{"install", "init"},
       A::kFlags,
       installFlagsWithPolicy(),
       "enroll this machine with the server and install the agent's service",
       fmt::format(
           "Enrolls this machine with the backup server and installs the agent's service.\n"
           "Whatever no flag answers is asked for. Changes: the data directory (key,\n"
           "certificates, agent.json, restic in state/bin when none will do), the service, and\n"
           "the client registered on the server. Run again on an enrolled machine, it enrolls\n"
           "anew and deregisters the client it replaces once nothing can fail any more; a\n"
           "re-install that fails puts the enrollment it found back. The administrator's\n"
           "password is given one way only: --password-file, {} in the\n"
           "environment, --password, or typed without echo at the question.",
           kPasswordEnv),
       "0  enrolled, and the service installed and started (with --no-service: enrolled)\n"
       "1  failed; the message says why (an enrollment made on the way is withdrawn)\n"
       "2  a flag or word install does not take, or a policy value out of range\n"
       "3  failed after preparing the data directory; 'uninstall' undoes what it changed here\n"
       "   (a re-install that put the enrollment it found back ends with 1)",
       [](Args a, Console& c) { return installOutcome(a, c); }},
      {{"run"},
       A::kIgnored,
       {},
       "run the agent in the foreground (the service manager starts it so)",
       "Runs the agent until it is stopped (SIGTERM, SIGINT, SIGHUP; Ctrl+C or Ctrl+Break on\n"
       "Windows): backups on the server's schedule and the server's commands. A job running\n"
       "at the stop is interrupted and its end still reported. One run at a time per data\n"
       "directory: while one holds it, another ends at once naming the first one's pid.\n"
       "Changes: agent.log, the status record (status.json, state/status-detail.json), the\n"
       "metrics (ivra-agent.prom), the ledger in the state folder, and state/bin when restic\n"
       "must be downloaded.",
       "0  stopped in order\n"
       "1  not enrolled, agent.json may not be read by this user, another run holds the data\n"
       "   directory, or the start failed",
       [](Args, Console&) { return cmdRun(); }},
      {{"status"},
       A::kIgnored,
       {},
       "show this machine's enrollment",
       "Shows the enrollment as agent.json holds it, or \"status: not enrolled\". Changes nothing.",
       "0  shown, also \"status: not enrolled\"\n"
       "1  agent.json may not be read by this user (run it as an administrator)",
       [](Args, Console& c) { return cmdStatus(c); }},
      {{"health"},
       A::kFlags,
       {{"json", "", "print one JSON object (members stable, for scripts and monitoring)"}},
       "show what the running agent did, does and will do, and any problem",
       "Reads the running agent's status record (status.json in the data directory): whether\n"
       "it runs, the last contact with the write-server, each kind's last run and last\n"
       "success, the job running now, when the next scheduled backup is due, the certificates'\n"
       "expiry, the warnings (files the last jobs could not read, backup paths that do not\n"
       "exist) and the problems found (no contact for more than 10 minutes, a refusal by the\n"
       "write-server, an enabled kind whose last attempt ended without a snapshot or that is\n"
       "overdue without a job, a run-now backup that failed until a later one succeeds, an\n"
       "after-backup hook that failed, a start that does not get through, an agent without its\n"
       "run lock, a certificate within 30 days of its expiry, the agent not running). Run by an\n"
       "administrator it adds what restic and the write-server said. Times are RFC 3339 in UTC.\n"
       "Changes nothing.",
       "0  no problem\n"
       "1  the command failed (the message says why)\n"
       "2  a flag or word health does not take\n"
       "3  a problem was found (listed under problems)\n"
       "4  this machine is not enrolled",
       [](Args a, Console& c) { return cmdHealth(a, c); }},
      {{"configure"},
       A::kFlags,
       policyFlagRules(),
       "show or change this machine's policy (sleep, battery, metered links, limits)",
       "Without flags, prints the policy in force. With flags, changes those members of the\n"
       "policy in agent.json (every other member stays as it is, the file is replaced as a\n"
       "whole), prints the policy and restarts the service when it is running; an\n"
       "'ivra-agent run' in a console must be restarted by hand. Changes: agent.json.",
       "0  printed, or changed and printed\n"
       "1  not enrolled, agent.json may not be read by this user, or it could not be read or\n"
       "   written\n"
       "2  a flag configure does not take, or a value out of range (nothing changed)",
       [](Args a, Console& c) { return cmdConfigure(a, c, service::RestartIfRunning); }},
      {{"leave"},
       A::kFlags,
       {{"force", "", "ask no confirmation"}},
       "deregister this machine and delete all local data, after a confirmation",
       "Asks for confirmation (only y goes on; on a machine that is not enrolled it says so and\n"
       "asks nothing), then deregisters this machine on the server, stops and removes the\n"
       "service and deletes the data directory, and the folder above it when that is left\n"
       "empty. A deregistration or service removal that fails is a warning and the next step\n"
       "still runs; a deregistration that fails names the client that stays registered on the\n"
       "server. The closing line says what was done.",
       "0  done, also when the deregistration or the service removal only warned\n"
       "1  not confirmed, agent.json may not be read by this user, or the data directory could\n"
       "   not be deleted (the message names what is left)\n"
       "2  a flag or word leave does not take",
       [](Args a, Console& c) { return cmdLeave(a, c); }},
      {{"uninstall"},
       A::kFlags,
       {},
       "the same as leave --force, without the closing line",
       "Deregisters this machine on the server, stops and removes the service and deletes the\n"
       "data directory (and the folder above it when that is left empty), without a question.\n"
       "A deregistration or service removal that fails is a warning and the next step still\n"
       "runs.",
       "0  done, also when the deregistration or the service removal only warned\n"
       "1  agent.json may not be read by this user, or the data directory could not be\n"
       "   deleted (the message names what is left)\n"
       "2  any flag or word (uninstall takes none)",
       [](Args, Console& c) { return cmdUninstall(c); }},
      {{"version", "--version", "-v"},
       A::kIgnored,
       {},
       "print the version",
       "Prints \"ivra-agent\" and the version. Changes nothing.",
       "0  always",
       [](Args, Console& c) { return printVersion(c); }},
      {{"svc-install"},
       A::kFlags,
       {},
       "register this executable as the agent's service and (re)start it",
       "Registers the running executable as the agent's service, started at boot, and\n"
       "(re)starts it. The enrollment is not touched.",
       "0  registered and started\n"
       "1  failed\n"
       "2  any flag or word (svc-install takes none)",
       [](Args, Console&) { return service::Install(); }},
      // The service alone: the enrollment and the data directory stay (the package's removal).
      {{"svc-uninstall"},
       A::kFlags,
       {},
       "stop and remove the service only; the enrollment stays",
       "Stops and removes the agent's service. The machine stays enrolled on the server and\n"
       "the data directory stays; svc-install brings it back into service.",
       "0  removed, or there was no service\n"
       "1  failed\n"
       "2  any flag or word (svc-uninstall takes none)",
       [](Args, Console&) { return service::Uninstall(); }},
      {{"--help", "-h"},
       A::kIgnored,
       {},
       "this list",
       "Lists every command. Changes nothing.",
       "0  always",
       [](Args, Console& c) {
         c.out << overviewHelp();
         return OkStatus();
       }},
  };
  return table;
}

std::string commandHelp(std::string_view word) { return commandHelp(dispatchTable(), word); }

std::string commandHelp(const std::vector<CommandRow>& table, std::string_view word) {
  const CommandRow* row = findRow(table, word);
  if (row == nullptr) return {};
  std::ostringstream out;
  out << "usage: ivra-agent " << row->words[0]
      << (row->args == CommandRow::Args::kFlags ? " [flags]" : "");
  if (row->words.size() > 1) {
    out << "   (also:";
    for (std::size_t i = 1; i < row->words.size(); ++i) out << " " << row->words[i];
    out << ")";
  }
  out << "\n" << row->help << "\n";
  if (row->args == CommandRow::Args::kIgnored) out << "Further arguments are ignored.\n";
  out << "Flags:\n";
  for (const FlagRule& f : row->flags) {
    column(out, "  --" + f.name + (f.value.empty() ? "" : " " + f.value), f.meaning, kFlagColumn);
  }
  column(out, "  --help, -h", "show this help and do nothing else", kFlagColumn);
  if (row->args == CommandRow::Args::kFlags && row->flags.empty()) {
    out << "Any other argument is refused.\n";
  } else if (row->args == CommandRow::Args::kFlags) {
    out << "A flag is written --name value or --name=value; a yes/no flag alone means yes, or\n"
           "takes yes or no as its value. Any other argument is refused.\n";
  }
  out << "Exit status:\n";
  std::istringstream exits(row->exits);
  for (std::string line; std::getline(exits, line);) out << "  " << line << "\n";
  return out.str();
}

std::string overviewHelp() {
  std::ostringstream out;
  out << "usage: ivra-agent <command> [arguments]\n"
      << "The backup agent of the IVRA Kestle backup server.\n"
      << "Commands:\n";
  for (const CommandRow& row : dispatchTable()) {
    std::string words;
    for (const std::string& w : row.words) words += (words.empty() ? "" : ", ") + w;
    column(out, "  " + words, row.summary, kCommandColumn);
  }
  out << "'ivra-agent <command> --help' shows a command's flags and exit statuses.\n";
  return out.str();
}

int dispatch(const std::vector<std::string>& args, Console& console) {
  return dispatch(dispatchTable(), args, console);
}

namespace {

// What the row refuses among the arguments, as the error line to print; "" when it takes them.
// A word that is no flag (a positional word, or a single dash where two belong) is refused
// rather than skipped: install would otherwise ask for what the word meant to give, and go on.
std::string refusal(const CommandRow& row, const std::string& word,
                    const std::vector<std::string>& rest) {
  const std::string see = fmt::format(" (see 'ivra-agent {} --help')\n", word);
  std::vector<std::string> strays;
  Flags flags = parseFlags(rest, strays);
  if (!strays.empty()) {
    const std::string& stray = strays.front();
    const bool dashed = stray.size() > 1 && stray[0] == '-';
    return fmt::format(
        "error: {} does not take the argument {}{}{}", word, quoteText(stray),
        dashed ? ": a flag begins with two dashes" : ": flags are written --name value", see);
  }
  for (const auto& entry : flags.all()) {
    // Named outside the lambda: clang 14 cannot capture a structured binding.
    const std::string& name = entry.first;
    const std::string& value = entry.second;
    auto taken = std::find_if(row.flags.begin(), row.flags.end(),
                              [&](const FlagRule& f) { return f.name == name; });
    if (taken == row.flags.end()) {
      return fmt::format("error: {} does not take the flag --{}{}", word, printable(name), see);
    }
    // A yes/no flag: "--no-service=maybe" is a mistake, not a no.
    if (taken->value.empty() && !value.empty() && !truthy(value) && !falsy(value)) {
      return fmt::format("error: {} --{} takes yes or no, not {}{}", word, name, quoteText(value),
                         see);
    }
  }
  return {};
}

bool asksForHelp(const std::vector<std::string>& rest) {
  return std::any_of(rest.begin(), rest.end(), [](const std::string& a) {
    return isHelpWord(a) || a.rfind("--help=", 0) == 0;
  });
}

}  // namespace

int dispatch(const std::vector<CommandRow>& table, const std::vector<std::string>& args,
             Console& console) {
  if (args.empty()) {
    console.err << kUsage;
    return kExitUsage;
  }
  const CommandRow* row = findRow(table, args[0]);
  if (row == nullptr) {
    console.err << kUsage << "unknown command " << quoteText(args[0])
                << "; 'ivra-agent --help' lists the commands\n";
    return kExitUsage;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // Anywhere among the arguments, before anything else is looked at: `uninstall --dry-run
  // --help` asks what uninstall would do, and must not do it.
  if (asksForHelp(rest)) {
    console.out << commandHelp(table, args[0]);
    return kExitOk;
  }
  if (row->args == CommandRow::Args::kFlags) {
    // Settled before the command runs, so a typing mistake asks nothing, writes nothing and
    // contacts nobody: a mistyped --fingerprint would otherwise enroll trusting any server.
    if (std::string refused = refusal(*row, args[0], rest); !refused.empty()) {
      console.err << refused;
      return kExitUsage;
    }
  } else {
    rest.clear();
  }
  Outcome outcome = row->run(rest, console);
  if (outcome.error) {
    // Escaped: the message may carry a server's words or an address as typed, and neither may
    // steer the terminal or start a line that passes for another.
    console.err << "error: " << printable(outcome.error->message()) << "\n";
  }
  return outcome.exitStatus;
}

}  // namespace ivra::cli
