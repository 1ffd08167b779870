// Who could have put a program where it is. The tests run as root and hand files and folders to
// nobody (uid 65534) to play the user who must not be trusted.
#include "platform/trust.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "platform/fs.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace ivra::platform {
namespace {

constexpr uid_t kNobody = 65534;

TEST(CheckAdminOnly, OwnerAndWritersOfTheFileAndItsFolder) {
  ASSERT_EQ(::geteuid(), 0u) << "these tests hand files to another user";
  struct Case {
    const char* name;
    std::function<void(const std::string& dir, const std::string& file)> arrange;
    // What the error says after the path of the file or folder; "" for accepted.
    std::string why;
    bool aboutFolder = false;
  } cases[] = {
      {"root's 0755 file in root's 0755 folder", [](auto&, auto&) {}, ""},
      {"read-only file in a sticky world-writable folder",
       [](auto& dir, auto&) { ::chmod(dir.c_str(), 01777); }, ""},
      {"file others may write", [](auto&, auto& f) { ::chmod(f.c_str(), 0757); },
       " is writable by group or others (mode 0757)"},
      {"file its group may write", [](auto&, auto& f) { ::chmod(f.c_str(), 0775); },
       " is writable by group or others (mode 0775)"},
      {"file of another user", [](auto&, auto& f) { (void)::chown(f.c_str(), kNobody, 0); },
       " is owned by uid 65534, not root"},
      {"folder others may write", [](auto& dir, auto&) { ::chmod(dir.c_str(), 0777); },
       " is writable by group or others (mode 0777)", true},
      {"folder of another user", [](auto& dir, auto&) { (void)::chown(dir.c_str(), kNobody, 0); },
       " is owned by uid 65534, not root", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const std::string dir = tmp.file("bin");
    const std::string file = dir + "/restic";
    ASSERT_TRUE(makeDirs(dir, 0755).ok());
    ASSERT_TRUE(writeFile(file, "#!/bin/sh\n", 0755).ok());
    ASSERT_EQ(::chmod(file.c_str(), 0755), 0);
    c.arrange(dir, file);
    Status st = checkAdminOnly(file);
    if (c.why.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), (c.aboutFolder ? "folder " + dir : file) + c.why);
    }
  }
}

// Whether nobody, in a child process of its own, can move `entry` out of the way and put a folder
// of its own in its place: what a local user does to plant another program on the way.
bool nobodyCanSwap(const std::string& entry) {
  pid_t pid = ::fork();
  if (pid == 0) {
    bool ok = ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0 &&
              ::rename(entry.c_str(), (entry + ".old").c_str()) == 0 &&
              ::mkdir(entry.c_str(), 0755) == 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Every folder up to the root counts, since the owner of any one of them can rename what lies
// below it. Each case is tried for real as nobody: the check refuses exactly the ways that nobody
// can swap.
TEST(CheckAdminOnly, EveryFolderAboveAsAnotherUserSeesIt) {
  ASSERT_EQ(::geteuid(), 0u) << "these tests hand files to another user";
  struct Case {
    const char* name;
    // Lays out the way under root, returns the entry that nobody tries to swap.
    std::function<std::string(const std::string& root)> arrange;
    std::string why;  // the error after root's path; "" for accepted
  } cases[] = {
      {"a folder of nobody's two levels up",
       [](const std::string& r) {
         (void)::chown((r + "/a").c_str(), kNobody, kNobody);
         return r + "/a/b";
       },
       "/a is owned by uid 65534, not root"},
      {"a folder others may write two levels up",
       [](const std::string& r) {
         ::chmod((r + "/a").c_str(), 0777);
         return r + "/a/b";
       },
       "/a is writable by group or others (mode 0777)"},
      {"a sticky folder others may write, with root's folder in it",
       [](const std::string& r) {
         ::chmod((r + "/a").c_str(), 01777);
         return r + "/a/b";
       },
       ""},
      {"a sticky folder others may write, with nobody's folder in it",
       [](const std::string& r) {
         ::chmod((r + "/a").c_str(), 01777);
         (void)::chown((r + "/a/b").c_str(), kNobody, kNobody);
         return r + "/a/b";
       },
       "/a/b is owned by uid 65534, not root"},
      {"a link of nobody's in a sticky folder, to root's folder",
       [](const std::string& r) {
         ::chmod((r + "/a").c_str(), 01777);
         ::rename((r + "/a/b").c_str(), (r + "/b").c_str());
         (void)::symlink((r + "/b").c_str(), (r + "/a/b").c_str());
         (void)::lchown((r + "/a/b").c_str(), kNobody, kNobody);
         return r + "/a/b";
       },
       "/a/b is owned by uid 65534, not root, in folder "},
      {"root's link in a sticky folder",
       [](const std::string& r) {
         ::chmod((r + "/a").c_str(), 01777);
         ::rename((r + "/a/b").c_str(), (r + "/b").c_str());
         (void)::symlink((r + "/b").c_str(), (r + "/a/b").c_str());
         return r + "/a/b";
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const std::string root = tmp.path();
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);  // nobody may look in
    ASSERT_TRUE(makeDirs(root + "/a/b", 0755).ok());
    ASSERT_TRUE(writeFile(root + "/a/b/restic", "#!/bin/sh\n", 0755).ok());
    ASSERT_EQ(::chmod((root + "/a/b/restic").c_str(), 0755), 0);
    const std::string entry = c.arrange(root);
    Status st = checkAdminOnly(root + "/a/b/restic");
    if (c.why.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_NE(st.error().message().find(root + c.why), std::string::npos) << st.error().message();
    }
    EXPECT_EQ(nobodyCanSwap(entry), !c.why.empty());
  }
}

// A link is judged by what it leads to and by the folder it sits in: either could be swapped.
TEST(CheckAdminOnly, LinksAndMissingFiles) {
  testing::TempDir tmp;
  const std::string trusted = tmp.file("trusted"), open = tmp.file("open");
  ASSERT_TRUE(makeDirs(trusted, 0755).ok());
  ASSERT_TRUE(makeDirs(open, 0755).ok());
  ASSERT_TRUE(writeFile(open + "/restic", "x", 0755).ok());
  ASSERT_TRUE(writeFile(trusted + "/restic", "x", 0755).ok());
  ASSERT_EQ(::symlink((open + "/restic").c_str(), (trusted + "/to-open").c_str()), 0);
  ASSERT_EQ(::symlink((trusted + "/restic").c_str(), (open + "/to-trusted").c_str()), 0);

  EXPECT_TRUE(checkAdminOnly(trusted + "/to-open").ok());
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  Status target = checkAdminOnly(trusted + "/to-open");
  ASSERT_FALSE(target.ok());
  EXPECT_EQ(target.error().message(),
            "folder " + open + " is writable by group or others (mode 0777)");
  Status link = checkAdminOnly(open + "/to-trusted");
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().message(),
            "folder " + open + " is writable by group or others (mode 0777)");

  Status missing = checkAdminOnly(trusted + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(ErrorKind::kNotFound)) << missing.error().message();
}

// What is started is the file that was judged, whatever has been put at its path since; a script
// runs too (its interpreter reads it through the descriptor the child keeps).
TEST(OpenTrusted, TheFileStartedIsTheFileJudged) {
  testing::TempDir tmp;
  const std::string bin = tmp.file("bin"), exe = bin + "/restic";
  ASSERT_TRUE(makeDirs(bin, 0755).ok());
  ASSERT_TRUE(writeFile(exe, "#!/bin/sh\necho judged \"$@\" as $(cat /proc/$$/comm)\n", 0755).ok());
  ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
  auto opened = openTrusted(exe);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(opened->path(), exe);

  // Replaced after the judgement (here by root, as only root could).
  ASSERT_TRUE(writeFile(bin + "/other", "#!/bin/sh\necho replaced\n", 0755).ok());
  ASSERT_EQ(::chmod((bin + "/other").c_str(), 0755), 0);
  ASSERT_EQ(::rename((bin + "/other").c_str(), exe.c_str()), 0);

  ProcessSpec child{exe, {"version"}, {}};
  child.trusted = std::make_shared<const TrustedProgram>(std::move(*opened));
  auto run = runProcess(Context::background(), child);
  ASSERT_TRUE(run.ok()) << run.error().message();
  // Under its own name, as the system shows processes.
  EXPECT_EQ(run->out, "judged version as restic\n");
  // Started again from the same descriptor: it is the child's copy that goes with the child.
  run = runProcess(Context::background(), child);
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_EQ(run->out, "judged version as restic\n");
}

// With only a path, runProcess judges and opens it itself: a refused program is never started,
// and a missing one is a start that found nothing, not a pass.
TEST(OpenTrusted, RunProcessJudgesWhatItIsAskedToStart) {
  ASSERT_EQ(::geteuid(), 0u) << "this test hands a folder to another user";
  testing::TempDir tmp;
  const std::string bin = tmp.file("bin"), exe = bin + "/restic", mark = tmp.file("ran");
  ASSERT_TRUE(makeDirs(bin, 0755).ok());
  ASSERT_TRUE(writeFile(exe, "#!/bin/sh\ntouch " + mark + "\n", 0755).ok());
  ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
  ProcessSpec child{exe, {}, {}};
  child.trustedOnly = true;
  ASSERT_TRUE(runProcess(Context::background(), child).ok());
  EXPECT_TRUE(statNoFollow(mark)->exists);
  ASSERT_EQ(::unlink(mark.c_str()), 0);

  ASSERT_EQ(::chown(bin.c_str(), kNobody, kNobody), 0);
  auto refused = runProcess(Context::background(), child);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "refusing to start " + exe + ": folder " + bin + " is owned by uid 65534, not root");
  EXPECT_FALSE(statNoFollow(mark)->exists);

  ASSERT_EQ(::chown(bin.c_str(), 0, 0), 0);
  child.program = bin + "/none";
  auto missing = runProcess(Context::background(), child);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(ErrorKind::kNotFound));
  EXPECT_EQ(missing.error().message(), "start " + child.program + ": no such file or directory");
  EXPECT_FALSE(openTrusted(child.program).ok());
}

// What the service manager starts later, unchecked, may not lie below any folder others may
// write, not even a sticky one whose entry on the way is root's.
TEST(CheckAdminOnly, LastingRefusesStickyFolders) {
  testing::TempDir tmp;
  const std::string open = tmp.file("open"), exe = open + "/bin/restic";
  ASSERT_TRUE(makeDirs(open + "/bin", 0755).ok());
  ASSERT_TRUE(writeFile(exe, "x", 0755).ok());
  ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(open.c_str(), 01777), 0);
  EXPECT_TRUE(checkAdminOnly(exe).ok());
  EXPECT_TRUE(checkAdminOnlyFolder(open + "/bin").ok());
  for (const Status& st : {checkAdminOnly(exe, TrustSpan::kLasting),
                           checkAdminOnlyFolder(open + "/bin", TrustSpan::kLasting)}) {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "folder /tmp is writable by group or others (mode 1777)");
  }
  // A folder the agent keeps its files in may not be one others may write itself.
  Status data = checkAdminOnlyFolder(open);
  ASSERT_FALSE(data.ok());
  EXPECT_EQ(data.error().message(),
            "folder " + open + " is writable by group or others (mode 1777)");
  EXPECT_TRUE(checkAdminOnlyFolder(open + "/none").error().is(ErrorKind::kNotFound));
}

}  // namespace
}  // namespace ivra::platform
