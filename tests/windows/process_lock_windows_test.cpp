// The run lock on Windows: held against another process, which learns the holder's id, and let
// go by the system when the holder is killed.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "helpers.h"
#include "platform/fs.h"
#include "platform/process_lock.h"

namespace ivra::platform {
namespace {

using wintest::TempDir;

TEST(WindowsProcessLock, HeldByOneProcessAndReleasedWhenItIsKilled) {
  TempDir tmp;
  const std::string path = tmp.file("run.lock");
  // The holder is killed when its time is up, as a crash would end it.
  std::thread holder(
      [&] { (void)wintest::runRole("hold-lock", {path}, {}, std::chrono::seconds(3)); });
  // The holder writes its id once it holds the lock.
  const bool locked = wintest::waitFor(
      [&] {
        auto text = readFile(path);
        return text.ok() && !text->empty();
      },
      std::chrono::seconds(20));
  LockHolder seen;
  auto refused = takeProcessLock(path, &seen);
  holder.join();
  ASSERT_TRUE(locked);
  EXPECT_FALSE(refused.ok());
  EXPECT_TRUE(seen.held);
  EXPECT_GT(seen.pid, 0);
  EXPECT_NE(seen.pid, static_cast<long>(::GetCurrentProcessId()));

  auto after = takeProcessLock(path, &seen);
  ASSERT_TRUE(after.ok()) << after.error().message();
  // Within one process a second take is refused too, naming this process.
  auto again = takeProcessLock(path, &seen);
  EXPECT_FALSE(again.ok());
  EXPECT_TRUE(seen.held);
  EXPECT_EQ(seen.pid, static_cast<long>(::GetCurrentProcessId()));
}

// The lock on the data directory itself is a named mutex: it needs no file in the folder, holds
// whatever way the path is written (case, a trailing separator), and goes with its holder.
TEST(WindowsProcessLock, FolderLockHeldByOneProcessWhateverThePathsSpelling) {
  TempDir tmp;
  const std::string dir = tmp.file("Data");
  const std::string marker = tmp.file("locked");
  ASSERT_TRUE(makeDirs(dir, 0755).ok());
  std::thread holder([&] {
    (void)wintest::runRole("hold-folder-lock", {dir, marker}, {}, std::chrono::seconds(3));
  });
  const bool locked =
      wintest::waitFor([&] { return readFile(marker).ok(); }, std::chrono::seconds(20));
  std::vector<LockHolder> seen;
  for (const std::string& spelling : {dir, dir + "\\", tmp.file("DATA"), tmp.file("data")}) {
    LockHolder h;
    EXPECT_FALSE(takeFolderLock(spelling, &h).ok()) << spelling;
    seen.push_back(h);
  }
  holder.join();
  ASSERT_TRUE(locked);
  for (const LockHolder& h : seen) EXPECT_TRUE(h.held);

  // Killed, the holder leaves nothing held; a second take in this process is refused.
  auto after = takeFolderLock(dir);
  ASSERT_TRUE(after.ok()) << after.error().message();
  LockHolder again;
  EXPECT_FALSE(takeFolderLock(dir, &again).ok());
  EXPECT_TRUE(again.held);
  // Another folder is another lock.
  EXPECT_TRUE(takeFolderLock(tmp.path()).ok());
}

}  // namespace
}  // namespace ivra::platform
