// Backups of files that are open and locked while they are read (mail stores, databases, the
// registry's hives): restic's --use-fs-snapshot makes it read a snapshot of each volume (VSS on
// Windows), which needs administrator rights. Whether the restic in use can do that is probed
// once; where it cannot make the snapshot of a volume, it reads the live files and says why.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"

namespace ivra::restic {

inline constexpr std::string_view kFsSnapshotOption = "--use-fs-snapshot";

// Whether the text of `restic backup --help` lists --use-fs-snapshot (restic's Windows builds
// since 0.11 do; a build without snapshot support may list it all the same).
bool offersFsSnapshot(std::string_view backupHelp);
// Whether the text of `restic backup --help` lists `option` as a word of its own.
bool offersOption(std::string_view backupHelp, std::string_view option);

// Online-only cloud files (placeholders) left out of a backup: a service cannot have them
// downloaded, and each would come back as an unread file. restic 0.18 and later on Windows.
inline constexpr std::string_view kExcludeCloudFilesOption = "--exclude-cloud-files";
// Whether `restic backup --help` of the restic at `bin` lists --exclude-cloud-files.
bool probeExcludeCloudFiles(const Context& ctx, const std::string& bin);

struct FsSnapshotProbe {
  bool offered = false;  // `backup --help` lists the option
  bool usable = false;   // and a backup with it runs
  std::string why;       // when offered but not usable: restic's reason, one line
};

// Asks restic at `bin`: `backup --help`, and when that offers the option, a dry-run backup of an
// empty folder with it into a repository made for the probe under `workDir` (a folder of the
// agent's own, removed before and after). A restic that cannot make snapshots at all (a build
// without them, an account without the rights) refuses that backup. Blocks for a few seconds
// where the snapshot is made.
FsSnapshotProbe probeFsSnapshot(const Context& ctx, const std::string& bin,
                                const std::string& workDir);

// What the standard error of `restic backup --json --use-fs-snapshot` says of the volumes whose
// snapshot could not be made, and whose live files were read instead: restic's reason for each
// ("failed to create snapshot for [c:\]: ..."), in the order given; empty when there is none.
std::vector<std::string> snapshotFallbacks(std::string_view resticStderr);

}  // namespace ivra::restic
