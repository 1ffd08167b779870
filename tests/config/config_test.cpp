/*
 * Checks that agent.json survives saving and loading, that bad or oversized files are refused, and
 * that a failed save changes nothing. The file tests share a fixture with a fresh temporary
 * directory and work through saveTo and loadFrom on one path in it. Two of them fork, because peak
 * memory and the file-size limit belong to a whole process. The last two tests cover the pure
 * string rules for the base directory and the write-server URL.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "platform/fs.h"
#include "support/helpers.h"
#include "support/temp_dir.h"

namespace ivra::config {
namespace {

namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
 protected:
  // Each field gets its own non-empty value, so a field that is dropped or swapped with another on
  // the way through the file breaks the equality check. The backslashes and "<&>" are there to
  // exercise the JSON escaping.
  static Config sample() {
    Config c;
    c.ServerURL = "https://kestle.example:8443";
    c.ServerFingerprint = std::string(64, 'a');
    c.RepoURL = "rest:https://ws.example/repo/";
    c.WriteBaseURL = "https://ws.example/repo";
    c.ClientID = "client-7";
    c.Hostname = "host1";
    c.CAPath = "C:\\ProgramData\\Ivra\\Agent\\state\\ivra-mtls-ca.crt";
    c.CertPath = "/x/client.crt";
    c.KeyPath = "/x/client.key";
    c.TLSClientPath = "/x/client.pem";
    c.ResticPath = "/usr/bin/restic";
    c.BackupPaths = {"C:\\Users", "D:\\Data <&>"};
    return c;
  }

  // The order of these members matters: dir_ is initialised from tmp_, and path_ from dir_. The
  // directories Ivra/Agent don't exist at first; saveTo creates them, while tests that write the
  // file directly must do so themselves.
  testing::TempDir tmp_;
  std::string dir_ = tmp_.path();
  std::string path_ = dir_ + "/Ivra/Agent/agent.json";
};

TEST_F(ConfigTest, SaveThenLoadRoundTripsEveryField) {
  Config c = sample();
  ASSERT_TRUE(saveTo(c, path_).ok());
  auto text = platform::readFile(path_);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find(R"("caPath": "C:\\ProgramData\\Ivra\\Agent\\state\\ivra-mtls-ca.crt")"),
            std::string::npos);
  EXPECT_NE(text->find(R"("D:\\Data \u003c\u0026\u003e")"), std::string::npos);
  EXPECT_EQ(platform::statNoFollow(path_)->mode, 0600);
  EXPECT_EQ(platform::statNoFollow(dir_ + "/Ivra/Agent")->mode & 0777, 0755);
  auto back = loadFrom(path_);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, c);
}

// The whole text is compared, so key order, two-space indent and the final line feed are all
// fixed. An empty path list is written as null, not [].
TEST_F(ConfigTest, LayoutIsTwelveKeysInOrderWithNullForNoPaths) {
  Config c;
  c.ClientID = "id";
  const std::string want =
      "{\n"
      "  \"serverUrl\": \"\",\n"
      "  \"serverFingerprint\": \"\",\n"
      "  \"repoUrl\": \"\",\n"
      "  \"writeBaseUrl\": \"\",\n"
      "  \"clientId\": \"id\",\n"
      "  \"hostname\": \"\",\n"
      "  \"caPath\": \"\",\n"
      "  \"certPath\": \"\",\n"
      "  \"keyPath\": \"\",\n"
      "  \"tlsClientPath\": \"\",\n"
      "  \"resticPath\": \"\",\n"
      "  \"backupPaths\": null\n"
      "}\n";
  EXPECT_EQ(encode(c), want);
}

// Keys match whatever their case ("ClientId" fills ClientID), unknown keys are ignored and null
// leaves the field at its default. A wrong type or a second value after the object fails the load.
TEST_F(ConfigTest, LoadReadingRules) {
  fs::create_directories(fs::path(path_).parent_path());
  struct Case {
    const char* name;
    const char* body;
    bool ok;
    const char* clientID;
  } cases[] = {
      {"extra key and ClientId", R"({"ClientId":"c1","unknown":true,"backupPaths":["a"]})", true,
       "c1"},
      {"null leaves empty", R"({"clientId":null})", true, ""},
      {"number for serverUrl", R"({"serverUrl":5})", false, ""},
      {"not json", "{", false, ""},
      {"trailing data", R"({"clientId":"x"} {})", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform::writeFile(path_, c.body, 0600).ok());
    auto r = loadFrom(path_);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->ClientID, c.clientID);
    }
  }
  auto missing = loadFrom(dir_ + "/none.json");
  ASSERT_FALSE(missing.ok());
  // A missing file has its own error kind, which lets a caller tell it from one that is there but
  // can't be used.
  EXPECT_TRUE(missing.error().is(ErrorKind::kNotFound));
}

// The peak resident size, in KiB, of a child process that runs `body`; its exit status is
// body's result (0 for success).
long childPeakKiB(const std::function<int()>& body, int* exitStatus) {
  pid_t pid = ::fork();
  // _exit skips destructors and exit handlers, so the child can't delete the parent's temporary
  // directory or flush its buffered output a second time.
  if (pid == 0) ::_exit(body());
  int wstatus = 0;
  rusage usage{};
  // wait4 reports the usage of this one child, where getrusage would give the maximum over all
  // children waited for so far. On failure the result is -1 and *exitStatus keeps the caller's
  // value.
  if (pid < 0 || ::wait4(pid, &wstatus, 0, &usage) != pid) return -1;
  *exitStatus = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128;
  // Linux gives ru_maxrss in KiB.
  return usage.ru_maxrss;
}

// agent.json is read by `status`, the service and every command: a file of 50 MB of '[' (or
// any other bulk) is refused with a clear error before it is parsed, and reading it costs no
// more memory than reading a small one.
TEST_F(ConfigTest, OversizedFileIsRefusedBeforeParsingAndCostsLittleMemory) {
  fs::create_directories(fs::path(path_).parent_path());
  const std::string big = dir_ + "/big.json";
  {
    std::FILE* f = std::fopen(big.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string block(1 << 20, '[');
    // 50 blocks of 1 MiB, written piecemeal so that the test itself never holds the whole content.
    for (int i = 0; i < 50; ++i)
      ASSERT_EQ(std::fwrite(block.data(), 1, block.size(), f), block.size());
    std::fclose(f);
  }
  auto r = loadFrom(big);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "read " + big + ": file larger than 1048576 bytes");

  // The largest file that is read at all still is; beyond it, by one byte, it is not.
  ASSERT_TRUE(
      platform::writeFile(path_, R"({"clientId":"c"})" + std::string(kMaxFileBytes - 16, ' '), 0600)
          .ok());
  // The object is 16 bytes long, so kMaxFileBytes - 16 spaces fill the file exactly to the limit,
  // and the next write, with one space more, passes it. Trailing white space is accepted, unlike
  // trailing data.
  auto atLimit = loadFrom(path_);
  ASSERT_TRUE(atLimit.ok()) << atLimit.error().message();
  EXPECT_EQ(atLimit->ClientID, "c");
  ASSERT_TRUE(
      platform::writeFile(path_, R"({"clientId":"c"})" + std::string(kMaxFileBytes - 15, ' '), 0600)
          .ok());
  EXPECT_FALSE(loadFrom(path_).ok());

  ASSERT_TRUE(saveTo(sample(), path_).ok());
  // Starting at -1 makes a failed fork or wait show up as a wrong status.
  int smallStatus = -1, bigStatus = -1;
  long small = childPeakKiB([&] { return loadFrom(path_).ok() ? 0 : 1; }, &smallStatus);
  // The result is turned round here: the child exits with 0 when the big file is refused. Both
  // children start with the pages inherited from this process, so only the difference between the
  // two peaks says what reading cost.
  long large = childPeakKiB([&] { return loadFrom(big).ok() ? 1 : 0; }, &bigStatus);
  ASSERT_EQ(smallStatus, 0);
  ASSERT_EQ(bigStatus, 0);
  ASSERT_GT(small, 0);
  // Reading the whole file would take 50 MB at the least.
  EXPECT_LT(large - small, 8 * 1024) << "peak KiB: small file " << small << ", big file " << large;
}

// A write that fails half-way (here: the file-size limit) must leave the enrolled machine's
// agent.json exactly as it was.
TEST_F(ConfigTest, FailedSaveLeavesPreviousFileIntact) {
  Config old = sample();
  ASSERT_TRUE(saveTo(old, path_).ok());
  auto before = platform::readFile(path_);
  ASSERT_TRUE(before.ok());

  // The limit is set in a child because it holds for the whole process, and an unprivileged
  // process can't raise a lowered hard limit again.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default SIGXFSZ kills the process. Ignored, it lets the write past 16 bytes fail with an
    // error that saveTo has to handle.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    Config bigger = old;
    bigger.ClientID = std::string(4096, 'z');
    ::_exit(saveTo(bigger, path_).ok() ? 0 : 3);
  }
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(wstatus));
  // Status 3 means that saveTo itself returned an error; 0 would mean the save went through.
  EXPECT_EQ(WEXITSTATUS(wstatus), 3) << "the save should have failed";
  EXPECT_EQ(*platform::readFile(path_), *before);
  auto back = loadFrom(path_);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, old);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(path_).parent_path()),
                          fs::directory_iterator()),
            1);
}

// An empty ProgramData counts as unset, trailing slashes are dropped, and a relative value stays
// relative.
TEST(BaseDir, FollowsProgramDataWithDefaultRoot) {
  struct Case {
    const char* programData;  // nullptr: unset
    const char* want;
  } cases[] = {
      {nullptr, "/var/lib/Ivra/Agent"},
      {"", "/var/lib/Ivra/Agent"},
      {"/srv/pd//", "/srv/pd/Ivra/Agent"},
      {"pd", "pd/Ivra/Agent"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env("ProgramData", c.programData);
    EXPECT_EQ(BaseDir(), c.want) << (c.programData ? c.programData : "(unset)");
  }
}

// The prefix is matched in lower case only: "REST:" stays, though the slashes after it are still
// trimmed.
TEST(WriteBaseFromRepoURL, StripsPrefixAndTrailingSlashes) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"rest:https://ws.example:8443/repos//", "https://ws.example:8443/repos"},
      {"https://ws.example/", "https://ws.example"},
      {"REST:https://ws.example/", "REST:https://ws.example"},
      {"rest:", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WriteBaseFromRepoURL(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ivra::config
