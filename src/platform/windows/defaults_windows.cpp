#include "platform/defaults.h"

namespace ivra::platform {

std::string_view defaultDataRoot() { return "C:\\ProgramData"; }

std::string_view defaultBackupPath() { return "C:\\Users"; }

std::string_view serviceAccount() { return "LocalSystem"; }

std::string_view trustedProgramPlace() {
  return "put ivra-agent.exe where only administrators can change it, such as a folder under "
         "C:\\Program Files, and run it from there";
}

std::string_view executableSuffix() { return ".exe"; }

ReleaseTarget resticRelease() { return {"windows", detail::kReleaseArch, ArchiveKind::kZip}; }

// OpenSSL on Windows has no file of roots that the system keeps up to date.
bool nativeCaStore() { return true; }

bool cloudPlaceholders() { return true; }

}  // namespace ivra::platform
