// File system snapshots with the real restic.exe (scripts/windows-test.sh names it in
// IVRA_RESTIC_EXE): the probe the service makes at its start, --use-fs-snapshot on the command
// line of a dry run, and the live files read where snapshots cannot be made. The restic.exe
// built from Debian's sources has no VSS support (Debian does not package go-ole) and says so.
#include <gtest/gtest.h>

#include <iostream>

#include "helpers.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "restic/fs_snapshot.h"
#include "restic/runner.h"

namespace ivra::restic {
namespace {

TEST(WindowsFsSnapshot, ProbeAndCommandLineWithTheRealRestic) {
  const std::string restic = platform::getEnv("IVRA_RESTIC_EXE");
  if (restic.empty()) GTEST_SKIP() << "IVRA_RESTIC_EXE names no restic.exe";
  wintest::TempDir tmp;
  Context ctx = Context::background();

  FsSnapshotProbe probe = probeFsSnapshot(ctx, restic, tmp.file("probe"));
  EXPECT_TRUE(probe.offered) << "restic.exe backup --help lists no --use-fs-snapshot";
  EXPECT_FALSE(platform::statNoFollow(tmp.file("probe"))->exists) << "the probe's folder is left";

  // A repository and a folder to back up.
  const std::string repo = tmp.file("repo"), src = tmp.file("src");
  ASSERT_TRUE(platform::makeDirs(src, 0755).ok());
  ASSERT_TRUE(platform::writeFile(src + "\\locked.pst", "mail", 0644).ok());
  platform::ProcessSpec init{restic, {"-r", repo, "init"}, {{"RESTIC_PASSWORD", "pw"}}};
  platform::ProcessIO io;
  auto made = platform::runProcess(ctx, init, io);
  ASSERT_TRUE(made.ok() && made->success()) << (made.ok() ? made->err : made.error().message());

  // The runner as the service builds it once the probe says yes: the option on the command line.
  Runner runner{restic, repo, "", "", "pw"};
  runner.BackupOptions = {std::string(kFsSnapshotOption)};
  std::string err;
  runner.onBackupStderr = [&err](std::string_view text) { err = text; };
  BackupResult withOption = runner.Estimate(ctx, {src});

  if (!probe.usable) {
    // What the service logs, and the backup that reads the live files instead.
    std::cout << "[ FALLBACK ] restic cannot make file system snapshots (" << probe.why << ")\n";
    EXPECT_NE(probe.why, "");
    if (wintest::underWine()) {
      EXPECT_EQ(probe.why, "VSS snapshots are only supported on windows");
      // restic.exe refused the option it was given, for the probe's reason (its error ends in
      // a Go stack trace).
      ASSERT_FALSE(withOption.status.ok());
      EXPECT_EQ(err.rfind(probe.why, 0), 0u) << err;
    }
    runner.BackupOptions.clear();
    BackupResult live = runner.Estimate(ctx, {src});
    ASSERT_TRUE(live.status.ok()) << live.status.error().message();
    EXPECT_EQ(live.stats.FilesNew, 1);
    EXPECT_EQ(snapshotFallbacks(err), std::vector<std::string>{});
    std::cout << "[ UNVERIFIED ] a locked file read through a volume snapshot (needs Windows and "
                 "a restic.exe with VSS support)\n";
    return;
  }
  // On Windows with a release restic.exe, as an administrator: the dry run reads the snapshot.
  ASSERT_TRUE(withOption.status.ok()) << withOption.status.error().message();
  EXPECT_EQ(withOption.stats.FilesNew, 1);
  for (const auto& why : snapshotFallbacks(err)) std::cout << "[ FALLBACK ] " << why << "\n";
}

}  // namespace
}  // namespace ivra::restic
