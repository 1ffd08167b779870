// What a re-install keeps of the enrollment it replaces, and how it puts it back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "cli/install.h"
#include "config/config.h"
#include "platform/fs.h"
#include "support/helpers.h"
#include "support/temp_dir.h"

namespace ivra::cli {
namespace {

int modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return static_cast<int>(st.st_mode & 07777);
}

// The data directory is read once per process (config's paths), so one test holds every case.
TEST(InstallSnapshot, PutsBackEachFileWithItsModeAndNoLinkLendsItsMode) {
  testing::TempDir tmp;
  testing::ScopedEnv env("ProgramData", tmp.path().c_str());
  const std::string state = config::StateDir();
  ASSERT_TRUE(platform::makeDirs(state, 0700).ok());

  // The key is reached through a link: the link's own mode (0777) is not the key's.
  const std::string keyFile = tmp.file("kept.key");
  ASSERT_TRUE(platform::writeFile(keyFile, "old key", 0600).ok());
  const std::string keyLink = tmp.file("key-link");
  ASSERT_EQ(::symlink(keyFile.c_str(), keyLink.c_str()), 0);
  const std::string cert = state + "/client.crt";
  ASSERT_TRUE(platform::writeFile(cert, "old cert", 0644).ok());

  config::Config cfg;
  cfg.ClientID = "c-old";
  cfg.KeyPath = keyLink;
  cfg.CertPath = cert;
  ASSERT_TRUE(config::Save(cfg).ok());

  const EnrollmentSnapshot snap = snapshotEnrollment();
  ASSERT_TRUE(snap.enrolled);
  ASSERT_TRUE(snap.complete);

  // The new enrollment's files, one where the old had none.
  ASSERT_TRUE(platform::replaceFile(keyLink, "new key", 0600).ok());
  ASSERT_TRUE(platform::replaceFile(cert, "new cert", 0600).ok());
  ASSERT_TRUE(platform::replaceFile(state + "/client.pem", "new pem", 0600).ok());
  config::Config fresh = cfg;
  fresh.ClientID = "c-new";
  ASSERT_TRUE(config::Save(fresh).ok());

  ASSERT_TRUE(restoreEnrollment(snap).ok());
  EXPECT_EQ(testing::readText(keyLink), "old key");
  EXPECT_EQ(modeOf(keyLink), 0600);
  EXPECT_EQ(testing::readText(cert), "old cert");
  EXPECT_EQ(modeOf(cert), 0644);
  EXPECT_FALSE(platform::statNoFollow(state + "/client.pem")->exists);
  EXPECT_EQ(config::Load()->ClientID, "c-old");
  EXPECT_EQ(modeOf(config::ConfigPath()), 0600);
}

}  // namespace
}  // namespace ivra::cli
