#include <ostream>

#include "cli/commands.h"
#include "config/config.h"

namespace ivra::cli {

Status cmdStatus(Console& console) {
  auto cfg = config::Load();
  if (!cfg) {
    console.out << "status: not enrolled\n";
    return OkStatus();
  }
  std::string paths;
  for (const auto& p : cfg->BackupPaths) {
    if (!paths.empty()) paths += ", ";
    paths += p;
  }
  console.out << "enrolled: yes\n"
              << "clientId: " << cfg->ClientID << "\n"
              << "hostname: " << cfg->Hostname << "\n"
              << "server: " << cfg->ServerURL << "\n"
              << "repo: " << cfg->RepoURL << "\n"
              << "restic: " << cfg->ResticPath << "\n"
              << "paths: " << paths << "\n";
  return OkStatus();
}

}  // namespace ivra::cli
