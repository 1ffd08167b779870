/*
 * Prints what agent.json says about this machine, without contacting the server; a failed load is
 * first checked by deniedConfig, so that lack of rights is not mistaken for a missing enrollment.
 */
#include <fmt/format.h>

#include <ostream>

#include "cli/commands.h"
#include "config/config.h"
#include "util/printable.h"

namespace ivra::cli {

std::optional<Error> deniedConfig(const Error& loadError) {
  // Returns nothing for other failures, leaving the caller to choose its own answer to them.
  if (!loadError.is(ErrorKind::kPermissionDenied)) return std::nullopt;
  return Error(
      fmt::format("permission denied: run this as an administrator ({})", config::ConfigPath()),
      ErrorKind::kPermissionDenied);
}

Status cmdStatus(Console& console) {
  auto cfg = config::Load();
  if (!cfg) {
    if (auto denied = deniedConfig(cfg.error())) return *denied;
    // Not being enrolled is an answer rather than a failure, so the command still succeeds.
    console.out << "status: not enrolled\n";
    return OkStatus();
  }
  // Joined raw here; the joined text is escaped once, when it is printed.
  std::string paths;
  for (const auto& p : cfg->BackupPaths) {
    if (!paths.empty()) paths += ", ";
    paths += p;
  }
  // agent.json holds what the server sent at enrollment: shown escaped, one line per field.
  console.out << "enrolled: yes\n"
              << "clientId: " << printable(cfg->ClientID) << "\n"
              << "hostname: " << printable(cfg->Hostname) << "\n"
              << "server: " << printable(cfg->ServerURL) << "\n"
              << "repo: " << printable(cfg->RepoURL) << "\n"
              << "restic: " << printable(cfg->ResticPath) << "\n"
              << "paths: " << printable(paths) << "\n";
  return OkStatus();
}

}  // namespace ivra::cli
