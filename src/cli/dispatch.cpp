#include <ostream>

#include "cli/commands.h"
#include "cli/version.h"
#include "service/service.h"
#include "util/printable.h"

namespace ivra::cli {
namespace {

Status printVersion(Console& c) {
  c.out << "ivra-agent " << kVersion << "\n";
  return OkStatus();
}

}  // namespace

const std::vector<CommandRow>& dispatchTable() {
  using Args = const std::vector<std::string>&;
  static const std::vector<CommandRow> table = {
      {"install", true, [](Args a, Console& c) { return cmdInstall(a, c); }},
      {"init", true, [](Args a, Console& c) { return cmdInstall(a, c); }},
      {"run", false, [](Args, Console&) { return cmdRun(); }},
      {"status", false, [](Args, Console& c) { return cmdStatus(c); }},
      {"health", true, nullptr, [](Args a, Console& c) { return cmdHealth(a, c); }},
      {"leave", true, [](Args a, Console& c) { return cmdLeave(a, c); }},
      {"uninstall", false, [](Args, Console& c) { return cmdUninstall(c); }},
      {"version", false, [](Args, Console& c) { return printVersion(c); }},
      {"--version", false, [](Args, Console& c) { return printVersion(c); }},
      {"-v", false, [](Args, Console& c) { return printVersion(c); }},
      {"svc-install", false, [](Args, Console&) { return service::Install(); }},
      // The service alone: the enrollment and the data directory stay (the package's removal).
      {"svc-uninstall", false, [](Args, Console&) { return service::Uninstall(); }},
  };
  return table;
}

int dispatch(const std::vector<std::string>& args, Console& console) {
  if (args.empty()) {
    console.err << kUsage;
    return 2;
  }
  for (const CommandRow& row : dispatchTable()) {
    if (row.word != args[0]) continue;
    std::vector<std::string> rest;
    if (row.passesArgs) rest.assign(args.begin() + 1, args.end());
    if (row.exitStatus) return row.exitStatus(rest, console);
    Status st = row.run(rest, console);
    if (!st) {
      // Escaped: the message may carry a server's words or an address as typed, and neither may
      // steer the terminal or start a line that passes for another.
      console.err << "error: " << printable(st.error().message()) << "\n";
      return 1;
    }
    return 0;
  }
  console.err << kUsage;
  return 2;
}

}  // namespace ivra::cli
