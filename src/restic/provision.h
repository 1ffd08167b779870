// Finding a restic that is new enough, or downloading the fixed release into the state folder.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/defaults.h"
#include "platform/trust.h"
#include "util/context.h"
#include "util/result.h"

namespace ivra::restic {

// The path of a usable restic (version 0.11 or later), tried in this order: the configured path,
// restic beside the agent's own executable, restic on PATH, the copy in the state folder
// (<state>/bin). A candidate that is not there is passed over without being run; one that
// CheckTrusted refuses ends the search with that error before it is run; one that is there and
// trusted is run from the very file judged (platform::openTrusted). When the configured one is
// passed over, a warning line names it, why, and the restic used instead. When none will do, the
// fixed release is downloaded into the state folder, checked against the release's published
// SHA-256 list, and that path is returned; a failed download is "no compatible restic and download
// failed: <why>". A cancelled ctx ends the download (there is no time limit otherwise).
Result<std::string> Ensure(const Context& ctx, const std::string& configured);
Result<std::string> Ensure(const std::string& configured);

// Where the agent keeps the restic it downloads: <state>/bin/restic (restic.exe on Windows).
std::string OwnDownloadPath();

// Whether restic at `path` may run with the agent's rights: only where nobody but an
// administrator could have put it or can replace it (platform::checkAdminOnly), the agent's own
// download included. Otherwise "refusing restic at <path>: <why>", or "restic at <path> not
// found" (ErrorKind::kNotFound) when nothing is there.
Status CheckTrusted(const std::string& path);

namespace detail {

inline constexpr std::string_view kReleaseVersion = "0.17.3";

// The release's download folder on the site fixed at build time:
// <site>/restic/restic/releases/download/v0.17.3.
std::string releaseBaseURL();
// The asset for this platform: restic_0.17.3_windows_amd64.zip or restic_0.17.3_linux_amd64.bz2
// (another architecture in place of amd64 where the agent was built for one).
std::string archiveName();
// "restic.exe" on Windows, "restic" elsewhere: the name looked for and the name written.
std::string exeName();

struct Places {
  std::string selfDir;  // folder of the agent's executable; "" when unknown
  std::string fixed;    // <state>/bin/<exeName>
  std::string baseURL;  // release download folder
};
Result<std::string> ensureIn(const Context& ctx, const std::string& configured,
                             const Places& places);
Status checkTrusted(const std::string& path);

// Runs `version` from the checked file: "" when it succeeds and its second word reads as
// major.minor with major >= 1, or major 0 and minor >= 11; otherwise why not, for a log line.
std::string versionProblem(const Context& ctx,
                           const std::shared_ptr<const platform::TrustedProgram>& program);
// The same for the program at `path`, opened with platform::openTrusted: false when that refuses
// it or it is not there (it is then not run).
bool versionOK(const Context& ctx, const std::string& path);
// The same test on the output of `restic version`.
bool versionTextOK(std::string_view output);

// The digest that a SHA256SUMS text lists for `name`: the first word of the last line made of
// exactly two words whose second is `name`; "" when there is none.
std::string checksumFor(std::string_view sums, std::string_view name);

// Fetches SHA256SUMS and the archive from baseURL, checks the digest, unpacks the executable
// and only then writes it (0755) to dest, creating its folder.
Status download(const Context& ctx, const std::string& dest, const std::string& baseURL);

// The largest executable unpacked from a release asset; restic is some tens of MiB, and a few
// KiB of archive can unpack to gigabytes.
inline constexpr std::size_t kMaxExecutable = std::size_t{256} << 20;

// The bytes of the first entry (in central-directory order) whose name ends in ".exe" in any
// letter case, read with its CRC checked; an entry that unpacks to more than maxOut bytes fails.
Result<std::string> extractExe(std::string_view zipBytes, std::size_t maxOut = kMaxExecutable);
// The whole content of a bzip2 file (concatenated streams included); more than maxOut bytes of
// it fails.
Result<std::string> decompressBz2(std::string_view bz2Bytes, std::size_t maxOut = kMaxExecutable);
// The executable out of a release asset of the given kind.
Result<std::string> unpackRelease(std::string_view archive, platform::ArchiveKind kind);

// GET with the system's trust store and the environment's proxy, redirects followed; at most
// 256 MiB in 15 minutes, and never slower than 1 KiB/s for a minute. Anything but 200 is
// "GET <url>: <code> <reason>".
Result<std::string> httpGet(const Context& ctx, const std::string& url);

}  // namespace detail
}  // namespace ivra::restic
