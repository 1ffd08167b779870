/*
 * Constant answers for this platform; the string views point at literals, so callers may keep them
 * for the whole run.
 */
#include "platform/defaults.h"

namespace ivra::platform {

std::string_view defaultDataRoot() { return "/var/lib"; }

std::string_view defaultBackupPath() { return "/home"; }

std::string_view executableSuffix() { return ""; }

ReleaseTarget resticRelease() { return {"linux", detail::kReleaseArch, ArchiveKind::kBzip2}; }

bool nativeCaStore() { return false; }

}  // namespace ivra::platform
