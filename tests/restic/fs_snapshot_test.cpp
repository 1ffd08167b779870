// File system snapshots for backups of locked files: the probe of the restic in use (against a
// scripted stand-in), the option on the backup's command line, and restic's word that it read
// the live files of a volume instead.
#include "restic/fs_snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/fs.h"
#include "restic/runner.h"
#include "support/fake_restic.h"
#include "support/temp_dir.h"

namespace ivra::restic {
namespace {

using ::testing::ElementsAre;

// The name must stand as a whole option at the head of a help line. A plain substring search would
// wrongly accept both the longer --use-fs-snapshots and the mention in running text. The second
// case ends right after the name, so the end of the text closes it as a space does.
TEST(FsSnapshot, OfferedWhenTheHelpListsTheOption) {
  const struct {
    const char* help;
    bool offered;
  } cases[] = {
      {"Flags:\n      --tag tags     add tags\n"
       "      --use-fs-snapshot                        use filesystem snapshot where possible "
       "(currently only Windows VSS)\n",
       true},
      {"      --use-fs-snapshot", true},
      {"Flags:\n      --tag tags     add tags\n", false},
      {"      --use-fs-snapshots   another option\n", false},
      {"see --use-fs-snapshot=true", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(offersFsSnapshot(c.help), c.offered) << c.help;
}

TEST(FsSnapshot, FallbacksNameEachVolumeWithResticsReason) {
  const struct {
    const char* name;
    std::string err;
    std::vector<std::string> reasons;
  } cases[] = {
      {"restic 0.16 and later",
       R"({"message_type":"error","error":{"message":"failed to create snapshot for [c:\\]: VSS error: async operation pending"},"during":"scan","item":"c:\\"})"
       "\n",
       {R"(failed to create snapshot for [c:\]: VSS error: async operation pending)"}},
      {"restic 0.14, whose JSON errors carry no text",
       R"({"message_type":"error","error":{},"during":"archival","item":"d:\\"})",
       {R"(failed to create snapshot for [d:\])"}},
      {"as text, two volumes",
       "error: failed to create snapshot for [c:\\]: E_ACCESSDENIED\r\n"
       "failed to create snapshot for [\\\\?\\Volume{1234}\\]: not supported\n",
       {"failed to create snapshot for [c:\\]: E_ACCESSDENIED",
        "failed to create snapshot for [\\\\?\\Volume{1234}\\]: not supported"}},
      {"a file that could not be read is no snapshot failure",
       R"({"message_type":"error","error":{"message":"open C:\\Users\\a\\mail.pst: The process cannot access the file"},"during":"archival","item":"C:\\Users\\a\\mail.pst"})"
       "\n"
       R"({"message_type":"error","error":{},"during":"archival","item":"C:\\Users\\a\\x.db"})",
       {}},
      {"terminal controls in the reason are shown, not obeyed",
       "{\"message_type\":\"error\",\"error\":{\"message\":\"failed to create snapshot for "
       "[c:\\\\]: \\u001b[2Kdenied\"},\"item\":\"c:\\\\\"}",
       {"failed to create snapshot for [c:\\]: \\x1b[2Kdenied"}},
      {"nothing but progress", "{\"message_type\":\"status\",\"percent_done\":0.5}\n{\n", {}},
  };
  // Whole vectors are compared, so an extra, missing or reordered reason fails as well. The last
  // case also holds a cut-off JSON line, which must be passed over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(snapshotFallbacks(c.err), c.reasons);
  }
}

// A stand-in for restic that answers each step of the probe as the test wrote it into files
// beside it, and records every call (one line of arguments) and its RESTIC_PASSWORD.
class ProbeFake {
 public:
  // The script logs a call before it looks at the arguments, so even one it does not know, which
  // exits 9, is recorded. The exact 'backup --help' has to come before *backup*, which would match
  // it too. The folder's name is put in single quotes and so must not contain one.
  explicit ProbeFake(const std::string& dir) : dir_(dir), path_(dir + "/restic") {
    EXPECT_TRUE(platform::makeDirs(dir, 0755).ok());
    // The folder is written in: a program started from its checked file sees no path of its
    // own in $0.
    std::ofstream(path_) << "#!/bin/sh\n"
                            "d='" +
                                dir +
                                "'\n"
                                "echo \"$* |$RESTIC_PASSWORD\" >>\"$d/calls\"\n"
                                "case \"$*\" in\n"
                                "  'backup --help') cat \"$d/help\"; exit 0 ;;\n"
                                "  *' init') exit 0 ;;\n"
                                "  *backup*) cat \"$d/err\" >&2; exit $(cat \"$d/code\") ;;\n"
                                "esac\n"
                                "exit 9\n";
    ::chmod(path_.c_str(), 0755);
    // Starts as a restic whose help lists nothing, and makes sure the three answer files exist
    // before the first run reads them.
    answer("", "", 0);
  }
  // Replaces all three answers at once. The script reads them afresh on each run, so a test can
  // change them between probes without rewriting the program.
  void answer(const std::string& help, const std::string& err, int code) const {
    std::ofstream(dir_ + "/help") << help;
    std::ofstream(dir_ + "/err") << err;
    std::ofstream(dir_ + "/code") << code;
  }
  // Reading empties the record, so each check sees only the calls made since the last one.
  std::vector<std::string> calls() const {
    std::ifstream in(dir_ + "/calls");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    std::ofstream(dir_ + "/calls", std::ios::trunc);
    return out;
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
};

TEST(FsSnapshot, ProbeAsksTheHelpThenABackupWithTheOption) {
  testing::TempDir tmp;
  ProbeFake fake(tmp.file("bin"));
  const std::string work = tmp.file("probe");
  const std::string help = "      --use-fs-snapshot   use filesystem snapshot where possible\n";
  Context ctx = Context::background();

  // Not offered (restic on Linux, an old build): nothing more is asked.
  auto probe = probeFsSnapshot(ctx, fake.path(), work);
  EXPECT_FALSE(probe.offered);
  EXPECT_FALSE(probe.usable);
  // Nothing follows the bar: the help is asked for without a password.
  EXPECT_THAT(fake.calls(), ElementsAre("backup --help |"));

  // Offered, but the backup with it is refused: a build without snapshots, or no rights.
  fake.answer(help,
              "\nVSS snapshots are only supported on windows\n"
              "github.com/restic/restic/internal/fs.HasSufficientPrivilegesForVSS\n",
              1);
  probe = probeFsSnapshot(ctx, fake.path(), work);
  EXPECT_TRUE(probe.offered);
  EXPECT_FALSE(probe.usable);
  // The reason is the first line with text in it: the leading blank line is skipped and the line
  // after the message dropped.
  EXPECT_EQ(probe.why, "VSS snapshots are only supported on windows");
  auto calls = fake.calls();
  // Help, init and backup, in that order. Asserted, since the indexes below would otherwise run
  // past the end.
  ASSERT_EQ(calls.size(), 3u);
  const std::string repo = work + "/repository", empty = work + "/empty";
  // The password differs from probe to probe, so it is taken from the init call and then expected
  // again in the backup call, which has to open the same repository.
  const std::string password = calls[1].substr(calls[1].find('|') + 1);
  EXPECT_EQ(password.size(), 32u) << "a password of the probe's own";
  EXPECT_EQ(calls[1], "-r " + repo + " init |" + password);
  EXPECT_EQ(calls[2], "-r " + repo + " backup --json --dry-run --use-fs-snapshot -- " + empty +
                          " |" + password);
  // The folder must go even when the probe ends in a refusal.
  EXPECT_FALSE(platform::statNoFollow(work)->exists) << "the probe's folder is left";

  // Made, or failed for a volume and went on (3): usable, and each job says what it read.
  for (int code : {0, 3}) {
    fake.answer(help, "", code);
    probe = probeFsSnapshot(ctx, fake.path(), work);
    EXPECT_TRUE(probe.usable) << code;
    EXPECT_EQ(probe.why, "");
    calls = fake.calls();
    ASSERT_EQ(calls.size(), 3u);
    // Compared with the password of the refused probe above.
    EXPECT_NE(calls[1].substr(calls[1].find('|') + 1), password) << "the same password again";
  }
}

TEST(FsSnapshot, BackupAndEstimateCarryTheOptionAndShowResticsErrors) {
  testing::TempDir tmp;
  testing::FakeRestic fake(tmp.path());
  const std::string err =
      R"({"message_type":"error","error":{"message":"failed to create snapshot for [c:\\]: no rights"},"item":"c:\\"})";
  fake.setStderr(err + "\n");
  // With exit code 3 both runs below must still come back as ok, and their error text must still
  // be handed on.
  fake.setExitCode(3);
  // The callback holds a reference to this list, so it has to outlive the runs. Each view is
  // copied into a string of its own, as the text behind it need not last beyond the call.
  std::vector<std::string> seen;
  Runner runner{fake.path(), "rest:https://w/r", "/ca", "/pem", "pw"};
  runner.BackupOptions = {std::string(kFsSnapshotOption)};
  runner.onBackupStderr = [&seen](std::string_view text) { seen.emplace_back(text); };
  Context ctx = Context::background();

  ASSERT_TRUE(runner.Backup(ctx, {"C:\\Users"}).status.ok());
  // The option stands before the "--" that ends the options, and the password "pw" does not show
  // among the arguments.
  EXPECT_THAT(fake.argv(), ElementsAre("-r", "rest:https://w/r", "--cacert", "/ca",
                                       "--tls-client-cert", "/pem", "backup", "--json", "--tag",
                                       "ivra-agent", "--use-fs-snapshot", "--", "C:\\Users"));
  // A path that looks like an option: only the "--" in front keeps restic from reading -C as one.
  // The estimate takes the same extra options as the backup and adds --dry-run.
  ASSERT_TRUE(runner.Estimate(ctx, {"-C"}).status.ok());
  EXPECT_THAT(fake.argv(), ElementsAre("-r", "rest:https://w/r", "--cacert", "/ca",
                                       "--tls-client-cert", "/pem", "backup", "--json", "--tag",
                                       "ivra-agent", "--dry-run", "--use-fs-snapshot", "--", "-C"));
  // One call of the callback for the backup and one for the estimate.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(snapshotFallbacks(seen[0]),
            std::vector<std::string>{"failed to create snapshot for [c:\\]: no rights"});
}

}  // namespace
}  // namespace ivra::restic
