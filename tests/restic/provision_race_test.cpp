// The restic search against a real second account that swaps a folder of its own in and out of
// the configured path while the agent (root) looks: whatever the timing, root never runs that
// account's program.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/fs.h"
#include "restic/provision.h"
#include "support/fake_restic.h"
#include "support/helpers.h"
#include "support/local_account.h"
#include "support/temp_dir.h"
#include "util/log.h"

namespace ivra::restic::detail {
namespace {

constexpr int kTries = 2000;

int lines(const std::string& path) {
  std::ifstream in(path);
  int n = 0;
  for (std::string l; std::getline(in, l);) ++n;
  return n;
}

TEST(EnsureRace, AFolderSwappedInAndOutIsNeverRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second account";
  testing::LocalAccount other("ivra-race");
  if (!other.ok()) GTEST_SKIP() << other.why();

  testing::TempDir tmp;
  const std::string root = tmp.path();
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  // A sticky folder everyone may write, as /tmp; the configured restic is to be in d/ there.
  const std::string open = root + "/open";
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(open.c_str(), 01777), 0);
  const std::string configured = open + "/d/restic", ran = root + "/ran";
  // The other account's program, which reports a good version and leaves a mark when it runs.
  const std::string evil = open + "/evil";
  const std::string program = "#!/bin/sh\necho ran >>" + ran +
                              "\necho 'restic 0.17.3 compiled with go1.23.0 on linux/amd64'\n";
  ASSERT_TRUE(other.run([&] {
    if (::mkdir(evil.c_str(), 0755) != 0) return false;
    FILE* f = std::fopen((evil + "/restic").c_str(), "w");
    if (f == nullptr) return false;
    std::fputs(program.c_str(), f);
    return std::fclose(f) == 0 && ::chmod((evil + "/restic").c_str(), 0755) == 0;
  }));

  // The only other candidate: the agent's own download, good.
  const std::string stateBin = root + "/state/bin";
  ASSERT_TRUE(platform::makeDirs(stateBin, 0755).ok());
  testing::FakeRestic own(stateBin);
  own.setVersion("0.17.3");
  const std::string emptyPath = root + "/path";
  ASSERT_EQ(::mkdir(emptyPath.c_str(), 0755), 0);
  testing::ScopedEnv path("PATH", emptyPath);
  const Places places{"", own.path(), "http://127.0.0.1:9/unused"};
  log::setSink([](const std::string&) {});

  const std::string d = open + "/d";
  pid_t swapper = other.start([&] {
    for (;;) {
      (void)::rename(evil.c_str(), d.c_str());
      (void)::rename(d.c_str(), evil.c_str());
    }
    return true;
  });
  ASSERT_GT(swapper, 0);

  Context ctx = Context::background();
  int refused = 0, passedOver = 0, tookConfigured = 0;
  for (int i = 0; i < kTries; ++i) {
    auto r = ensureIn(ctx, configured, places);
    if (!r) {
      ++refused;
    } else if (*r == configured) {
      ++tookConfigured;
    } else {
      ++passedOver;
    }
  }
  ::kill(swapper, SIGKILL);
  ::waitpid(swapper, nullptr, 0);
  log::setSink({});

  const int runs = lines(ran);
  std::printf(
      "%d tries: %d refused, %d passed over, %d took the configured path; the other "
      "account's program ran %d times\n",
      kTries, refused, passedOver, tookConfigured, runs);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(tookConfigured, 0);
  // Both ways the swap leaves the path were met: the test raced for real.
  EXPECT_GT(refused, 0);
  EXPECT_GT(passedOver, 0);
}

}  // namespace
}  // namespace ivra::restic::detail
