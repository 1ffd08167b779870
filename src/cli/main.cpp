#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "config/config.h"
#include "platform/hardening.h"
#include "platform/program_args.h"

int main(int argc, char** argv) {
  // Before anything else: a log line to a standard error whose reader has gone must not end the
  // agent, and no crash may leave a dump holding a secret. A failure to harden stops no command.
  ivra::platform::ignoreBrokenPipe();
  (void)ivra::platform::hardenProcess();
  // The fixed paths are settled before any command runs.
  (void)ivra::config::ConfigPath();
  (void)ivra::config::StateDir();
  ivra::platform::useUtf8Console();
  std::vector<std::string> args = ivra::platform::programArgs(argc, argv);
  ivra::cli::Console console{std::cin, std::cout, std::cerr};
  int code = ivra::cli::dispatch(args, console);
  std::cout.flush();
  std::cerr.flush();
  if (!args.empty() && args[0] == "run") {
    // A stopped service leaves the agent's threads running; the process ends here without
    // running static destructors under them.
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}
