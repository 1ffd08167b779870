// Facts of the platform the agent was built for that portable code acts on: where data and users'
// folders live by default, how a program is named, how restic is released for it, and where
// downloads find their trusted roots.
#pragma once

#include <string_view>

namespace ivra::platform {

// The folder that ProgramData names when the variable is unset: "C:\ProgramData" on Windows,
// "/var/lib" elsewhere.
std::string_view defaultDataRoot();

// What install backs up when no paths are given: the users' folders ("C:\Users", "/home").
std::string_view defaultBackupPath();

// What an executable's file name ends in: ".exe" on Windows, "" elsewhere.
std::string_view executableSuffix();

// The account the agent's service runs as: "LocalSystem" on Windows, "root" elsewhere.
std::string_view serviceAccount();

// Where an administrator puts the agent so that only administrators can change it, as advice
// ending a refusal: a folder under C:\Program Files on Windows, /usr/local/bin or /opt elsewhere.
std::string_view trustedProgramPlace();

// How a restic release packs the program.
enum class ArchiveKind {
  kZip,    // a zip archive holding restic.exe
  kBzip2,  // the executable itself, bzip2-compressed
};

// The release of restic that runs here, named as its assets are ("restic_0.17.3_linux_amd64.bz2").
struct ReleaseTarget {
  std::string_view os;    // "windows", "linux"
  std::string_view arch;  // "amd64", "arm64"
  ArchiveKind archive;
};
ReleaseTarget resticRelease();

// True where downloads from public hosts must take their trusted roots from the system's
// certificate store (Windows, where the TLS library has no default file of roots), false where the
// TLS library's default roots are the system's.
bool nativeCaStore();

// Whether the machine's files may be online-only placeholders of a cloud store that a service
// cannot download (Windows), so that backups are better told to leave them out.
bool cloudPlaceholders();

namespace detail {

// The architecture as release assets spell it.
inline constexpr std::string_view kReleaseArch =
#if defined(__x86_64__) || defined(_M_X64)
    "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    "arm64";
#else
#error "name this architecture as restic's release assets spell it"
#endif

}  // namespace detail
}  // namespace ivra::platform
