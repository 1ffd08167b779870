/*
 * Answers with fixed constants for a Linux machine where root runs the service; the release target
 * combines them with the architecture chosen at compile time, and nothing is probed at run time.
 */
#include "platform/defaults.h"

namespace ivra::platform {

std::string_view defaultDataRoot() { return "/var/lib"; }

std::string_view defaultBackupPath() { return "/home"; }

std::string_view serviceAccount() { return "root"; }

std::string_view trustedProgramPlace() {
  return "put ivra-agent where only root can change it, such as /usr/local/bin or "
         "/opt/ivra-agent, and run it from there";
}

std::string_view executableSuffix() { return ""; }

ReleaseTarget resticRelease() { return {"linux", detail::kReleaseArch, ArchiveKind::kBzip2}; }

bool nativeCaStore() { return false; }

bool cloudPlaceholders() { return false; }

}  // namespace ivra::platform
