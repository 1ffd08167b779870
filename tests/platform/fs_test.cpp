#include "platform/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support/temp_dir.h"

namespace ivra::platform {
namespace {

namespace fs = std::filesystem;

class FsTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  // Built from tmp_, so it must stay declared after it: members are initialised in the order of
  // declaration.
  std::string dir_ = tmp_.path();
};

// The agent's log: appended to, never truncated, and not handed on to restic.
TEST_F(FsTest, OpenAppendKeepsWhatIsThereAndIsNotInherited) {
  std::string p = dir_ + "/agent.log";
  ASSERT_TRUE(writeFile(p, "old\n", 0644).ok());
  auto f = openAppend(p);
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_NE(::fcntl(::fileno(*f), F_GETFD) & FD_CLOEXEC, 0);
  std::fputs("new\n", *f);
  // stdio may hold the new line in its buffer until the stream is closed, so closing has to come
  // before reading back.
  std::fclose(*f);
  EXPECT_EQ(*readFile(p), "old\nnew\n");
  auto missingDir = openAppend(dir_ + "/no/such/agent.log");
  ASSERT_FALSE(missingDir.ok());
  EXPECT_NE(missingDir.error().message().find("/no/such/agent.log"), std::string::npos);
}

TEST_F(FsTest, ReplaceFileSetsModeAndLeavesNoTemporary) {
  std::string p = dir_ + "/f.json";
  ASSERT_TRUE(writeFile(p, "old", 0644).ok());
  // The old mode was 0644, so finding 0600 shows that the new mode is applied and not the old one
  // kept.
  ASSERT_TRUE(replaceFile(p, "new", 0600).ok());
  EXPECT_EQ(*readFile(p), "new");
  EXPECT_EQ(statNoFollow(p)->mode, 0600);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// Under a strict umask the folders and files get the modes asked for, not narrower ones: the data
// directory and the status record stay readable to the monitors.
TEST_F(FsTest, ModesHoldWhateverTheUmask) {
  const mode_t before = ::umask(077);
  Status made = makeDirs(dir_ + "/Ivra/Agent", 0755);
  Status written = writeFile(dir_ + "/Ivra/w.txt", "w", 0644);
  Status replaced = replaceFile(dir_ + "/Ivra/Agent/status.json", "{}", 0644);
  ::umask(before);
  ASSERT_TRUE(made.ok() && written.ok() && replaced.ok());
  for (const char* p : {"/Ivra", "/Ivra/Agent"}) EXPECT_EQ(statNoFollow(dir_ + p)->mode, 0755) << p;
  EXPECT_EQ(statNoFollow(dir_ + "/Ivra/w.txt")->mode, 0644);
  EXPECT_EQ(statNoFollow(dir_ + "/Ivra/Agent/status.json")->mode, 0644);
}

TEST_F(FsTest, MissingFileIsNotFoundWithPath) {
  auto r = readFile(dir_ + "/nope");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::kNotFound));
  EXPECT_EQ(r.error().message(), "open " + dir_ + "/nope: no such file or directory");
}

// The limit holds for a file whose size says nothing of what it yields (here one without end).
TEST_F(FsTest, ReadWithALimitStopsAtIt) {
  std::string p = dir_ + "/f";
  ASSERT_TRUE(writeFile(p, "12345", 0644).ok());
  // The limit is inclusive: 5 bytes pass a limit of 5 and fail a limit of 4.
  EXPECT_EQ(*readFile(p, 5), "12345");
  for (const std::string& path : {p, std::string("/dev/zero")}) {
    auto r = readFile(path, 4);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().message(), "read " + path + ": file larger than 4 bytes");
  }
}

TEST_F(FsTest, RemoveTreeNeverFollowsLinksOutOfTheTree) {
  std::string outside = dir_ + "/outside";
  ASSERT_TRUE(makeDirs(outside + "/keep", 0755).ok());
  ASSERT_TRUE(writeFile(outside + "/keep/precious", "x", 0644).ok());
  std::string tree = dir_ + "/tree";
  ASSERT_TRUE(makeDirs(tree + "/state/bin", 0700).ok());
  ASSERT_TRUE(writeFile(tree + "/state/bin/f", "y", 0644).ok());
  fs::create_directory_symlink(outside, tree + "/state/link");
  fs::create_symlink(outside + "/keep/precious", tree + "/file-link");

  ASSERT_TRUE(removeTree(tree).ok());
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_TRUE(fs::exists(outside + "/keep/precious"));
  // A tree that is not there is no failure.
  EXPECT_TRUE(removeTree(tree).ok());
}

TEST_F(FsTest, ListDirSortsAndTypesEntries) {
  // Created as b, a, c, so a listing in order of creation would not pass.
  ASSERT_TRUE(makeDirs(dir_ + "/b", 0755).ok());
  ASSERT_TRUE(writeFile(dir_ + "/a", "", 0644).ok());
  fs::create_directory_symlink(dir_ + "/b", dir_ + "/c");
  auto entries = listDir(dir_);
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "a");
  EXPECT_FALSE((*entries)[0].isDir);
  EXPECT_TRUE((*entries)[1].isDir);
  EXPECT_TRUE((*entries)[2].isDir);  // a link to a folder counts as a folder
}

}  // namespace
}  // namespace ivra::platform
