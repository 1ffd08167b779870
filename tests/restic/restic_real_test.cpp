// The runner against the real restic and a real REST repository server (rclone serve restic)
// on 127.0.0.1, with mutual TLS from the test PKI.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "platform/fs.h"
#include "platform/process.h"
#include "restic/runner.h"
#include "support/helpers.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace ivra::restic {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Upper bound for a single restic run. Each call derives a fresh deadline from it, so a slow first
// command does not shorten the time left for the next.
constexpr auto kLimit = std::chrono::seconds(120);

// rclone runs on a thread of its own inside runProcess; cancelling its context kills it by pid.
class RepoServer {
 public:
  // Port 0 lets the system pick a free port, so parallel runs do not collide; the number chosen is
  // known only from rclone's own log line. With --client-ca the server demands a client
  // certificate signed by the test CA.
  RepoServer(const std::string& rclone, const testing::TestPki& pki, const std::string& dir) {
    platform::ProcessSpec procSpec{
        rclone,
        {"serve", "restic", "--config", dir + "/rclone.conf", "--addr", "127.0.0.1:0", "--cert",
         pki.serverCert, "--key", pki.serverKey, "--client-ca", pki.caCert, dir + "/repos"},
        {}};
    // procSpec is copied into the thread because the constructor returns while rclone still runs.
    // The thread also keeps this, so the object must stay at its address until it is joined.
    thread_ = std::thread([this, procSpec] {
      platform::ProcessIO io;
      // With both streams merged, the address line is found whichever one rclone uses, and the log
      // printed on a failure is complete.
      io.stderrMode = platform::StderrMode::kMerge;
      // Called on the server's thread while a test may be in waitURL or log, hence the lock.
      io.onLine = [this](std::string_view line) {
        constexpr std::string_view kMark = "Serving restic REST API on ";
        std::lock_guard lock(mu_);
        log_.append(line).append("\n");
        if (auto at = line.find(kMark); at != std::string_view::npos && url_.empty()) {
          // Takes the rest of the line as the URL, from the first matching line only. Trailing
          // slashes go, because SetUp appends "/repo1" and the like.
          url_ = std::string(line.substr(at + kMark.size()));
          while (!url_.empty() && url_.back() == '/') url_.pop_back();
          cv_.notify_all();
        }
      };
      auto r = platform::runProcess(ctx_, procSpec, io);
      std::lock_guard lock(mu_);
      // Wakes waitURL as well, so an rclone that exits at once fails the test quickly instead of
      // after the full minute.
      ended_ = true;
      if (!r.ok()) log_ += r.error().message();
      cv_.notify_all();
    });
  }
  ~RepoServer() {
    // Has to precede the join, which would otherwise wait for a server that does not stop by
    // itself.
    ctx_.cancel();
    thread_.join();
  }

  // "https://127.0.0.1:<port>", or "" when the server did not come up.
  std::string waitURL() {
    std::unique_lock lock(mu_);
    // Three things end the wait: a URL, the end of the process, or the time limit. In the last two
    // url_ may still be empty, which is the caller's sign of failure.
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return !url_.empty() || ended_; });
    return url_;
  }
  std::string log() {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  // A child context, so cancelling it stops this server and leaves the background context alone.
  Context ctx_ = Context::background().child();
  std::mutex mu_;
  std::condition_variable cv_;
  std::string url_, log_;
  bool ended_ = false;
  std::thread thread_;
};

// One PKI and one server serve the whole suite, since they are slow to start; the tests stay apart
// because each gets a repository, a work folder and a runner of its own.
class ResticRealTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto restic = platform::lookPath("restic");
    auto rclone = platform::lookPath("rclone");
    // Leaves all the static pointers null; SetUp takes a null resticBin_ as the sign to skip.
    if (!restic.ok() || !rclone.ok()) return;
    resticBin_ = new std::string(*restic);
    dir_ = new testing::TempDir();
    ::mkdir((dir_->path() + "/repos").c_str(), 0700);
    ::mkdir((dir_->path() + "/pki").c_str(), 0700);
    // restic's cache goes into the test's folder, not the home folder.
    ::setenv("XDG_CACHE_HOME", (dir_->path() + "/cache").c_str(), 1);
    pki_ = new testing::TestPki(testing::TestPki::create(dir_->path() + "/pki"));
    server_ = new RepoServer(*rclone, *pki_, dir_->path());
  }
  static void TearDownTestSuite() {
    // The server goes first, since it still uses the certificates and the repository folder. When
    // the suite was skipped these pointers are null, and deleting null does nothing.
    delete server_;
    delete pki_;
    delete dir_;
    delete resticBin_;
    server_ = nullptr;
    pki_ = nullptr;
    dir_ = nullptr;
    resticBin_ = nullptr;
  }

  void SetUp() override {
    if (resticBin_ == nullptr) GTEST_SKIP() << "restic or rclone not installed";
    std::string url = server_->waitURL();
    ASSERT_THAT(url, StartsWith("https://127.0.0.1:")) << server_->log();
    // Static, so it keeps counting across the fixture objects: the tests use /repo1, /repo2 and so
    // on, on the same server.
    static int counter = 0;
    runner = {*resticBin_, "rest:" + url + "/repo" + std::to_string(++counter), pki_->caCert,
              pki_->clientPem, "correct horse battery staple"};
    // A new repository for each test, made by restic itself.
    auto init = restic({"init"});
    ASSERT_EQ(init.exitCode, 0) << init.out << server_->log();
  }

  // Runs any restic command with the same global options and environment that the runner uses, but
  // without its parsing of output. A nonzero exit is part of the outcome and not an error, so
  // callers check exitCode themselves.
  platform::ProcessOutcome restic(const std::vector<std::string>& more) const {
    Command c = runner.cmd(ctx.withTimeout(kLimit), more);
    platform::ProcessIO io;
    io.stderrMode = platform::StderrMode::kMerge;
    auto r = platform::runProcess(c.ctx, c.procSpec, io);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : platform::ProcessOutcome{};
  }

  // A source folder with text, binary and awkwardly named files.
  std::string makeSource() {
    std::string src = work.file("source");
    EXPECT_TRUE(platform::makeDirs(src + "/sub dir", 0755).ok());
    std::string binary(300000, '\0');
    // Random bytes do not compress, so the backup must store at least these 300000; the round-trip
    // test relies on that when it checks BytesAdded. The fixed seed keeps the content the same on
    // each run.
    std::mt19937 rng(7);
    for (auto& c : binary) c = static_cast<char>(rng());
    // Kept in a member so that a test can compare the restored files with them later. Each name
    // starts with a slash and is appended directly to a folder path.
    files = {{"/a.txt", "hello restic\n"},
             {"/-starts with dash", "a name like an option"},
             {"/sub dir/blob.bin", binary},
             {"/empty", ""}};
    for (const auto& [name, data] : files) {
      EXPECT_TRUE(platform::writeFile(src + name, data, 0644).ok());
    }
    return src;
  }

  // Pointers and not objects, so that nothing is created when the tools are absent and the
  // teardown order is explicit.
  static std::string* resticBin_;
  static testing::TempDir* dir_;
  static testing::TestPki* pki_;
  static RepoServer* server_;

  testing::TempDir work;
  Runner runner;
  Context ctx = Context::background();
  std::vector<std::pair<std::string, std::string>> files;
};

std::string* ResticRealTest::resticBin_ = nullptr;
testing::TempDir* ResticRealTest::dir_ = nullptr;
testing::TestPki* ResticRealTest::pki_ = nullptr;
RepoServer* ResticRealTest::server_ = nullptr;

TEST_F(ResticRealTest, BackupEstimateAndRestoreRoundTrip) {
  std::string src = makeSource();

  auto backup = runner.Backup(ctx.withTimeout(kLimit), {src});
  ASSERT_TRUE(backup.status.ok()) << backup.status.error().message();
  // restic 0.14 reports the short id, later releases the full one.
  EXPECT_THAT(backup.stats.SnapshotID, MatchesRegex("[0-9a-f]{8,64}"));
  EXPECT_EQ(backup.stats.FilesNew, static_cast<std::int64_t>(files.size()));
  EXPECT_EQ(backup.stats.FilesChanged, 0);
  EXPECT_GT(backup.stats.BytesAdded, 300000);
  EXPECT_GT(backup.stats.Duration, 0);

  // Kept as the baseline: the dry run below must leave this listing unchanged to the last
  // character.
  auto listed = restic({"snapshots", "--json"});
  // A substring match serves both id forms, since the full id contains the short one.
  EXPECT_THAT(listed.out, HasSubstr(backup.stats.SnapshotID));

  // A dry run sees one new and one changed file and writes no snapshot.
  ASSERT_TRUE(platform::writeFile(src + "/new.txt", "new file\n", 0644).ok());
  ASSERT_TRUE(platform::writeFile(src + "/a.txt", "hello again, restic\n", 0644).ok());
  auto estimate = runner.Estimate(ctx.withTimeout(kLimit), {src});
  ASSERT_TRUE(estimate.status.ok()) << estimate.status.error().message();
  // new.txt is the new file and the rewritten a.txt the changed one; the other three are
  // unmodified and are not counted.
  EXPECT_EQ(estimate.stats.FilesNew, 1);
  EXPECT_EQ(estimate.stats.FilesChanged, 1);
  EXPECT_GT(estimate.stats.BytesAdded, 0);
  EXPECT_EQ(restic({"snapshots", "--json"}).out, listed.out);

  // The first snapshot comes back byte for byte; restic recreates the absolute source path
  // below the target.
  std::string target = work.file("restore target");
  ASSERT_TRUE(runner.Restore(ctx.withTimeout(kLimit), backup.stats.SnapshotID, target, {}).ok());
  for (const auto& [name, data] : files) {
    auto got = platform::readFile(target + src + name);
    ASSERT_TRUE(got.ok()) << name << ": " << got.error().message();
    // Compared inside EXPECT_TRUE so that a difference prints the file's name and not 300000 bytes
    // of binary data.
    EXPECT_TRUE(*got == data) << name;
  }
  // This file was created after the snapshot, so finding it would mean that the restore used
  // something other than the requested id.
  EXPECT_FALSE(platform::statNoFollow(target + src + "/new.txt")->exists);

  // With an include only that part comes back.
  std::string partial = work.file("partial");
  ASSERT_TRUE(
      runner.Restore(ctx.withTimeout(kLimit), backup.stats.SnapshotID, partial, {src + "/sub dir"})
          .ok());
  EXPECT_TRUE(platform::statNoFollow(partial + src + "/sub dir/blob.bin")->exists);
  // Lies outside the included folder, so its absence shows that the include really narrowed the
  // restore.
  EXPECT_FALSE(platform::statNoFollow(partial + src + "/a.txt")->exists);
}

// The service's environment has no home folder: restic's cache is then the agent's folder alone.
// Files restic cannot read and paths that do not exist come back named, and the backup succeeds.
TEST_F(ResticRealTest, ServiceEnvironmentCacheAndUnreadFiles) {
  testing::ScopedEnv noHome("HOME", nullptr);
  testing::ScopedEnv noXdg("XDG_CACHE_HOME", nullptr);
  testing::ScopedEnv noCache("RESTIC_CACHE_DIR", nullptr);
  ASSERT_TRUE(platform::makeDirs(work.file("data"), 0755).ok());
  runner.CacheDir = work.file("data") + "/cache";
  std::string src = makeSource();

  // A file that cannot be read: for root (who reads any mode) a write-only kernel attribute.
  std::string unreadable = src + "/locked";
  if (::geteuid() == 0) {
    unreadable = "/sys/bus/pci/rescan";
  } else {
    ASSERT_TRUE(platform::writeFile(unreadable, "secret", 0000).ok());
  }
  const bool canShowUnread = platform::statNoFollow(unreadable)->exists;
  std::vector<std::string> paths = {src, work.file("gone")};
  if (unreadable.rfind(src, 0) != 0 && canShowUnread) paths.push_back(unreadable);

  auto backup = runner.Backup(ctx.withTimeout(kLimit), paths);
  ASSERT_TRUE(backup.status.ok()) << backup.status.error().message();
  EXPECT_THAT(backup.stats.SnapshotID, MatchesRegex("[0-9a-f]{8,64}"));
  EXPECT_THAT(backup.missingPaths, ::testing::ElementsAre(work.file("gone")));
  if (canShowUnread) {
    EXPECT_EQ(backup.unreadableFiles, 1);
    EXPECT_THAT(backup.unreadable,
                ::testing::ElementsAre(UnreadFile{unreadable, "permission denied"}));
  }

  // The repository's cache, with its index and snapshots, is in the agent's folder.
  auto config = restic({"cat", "config"});
  ASSERT_EQ(config.exitCode, 0) << config.out;
  auto id = json::decodeWhole(config.out);
  ASSERT_TRUE(id.ok() && id->contains("id")) << config.out;
  const std::string repoCache = runner.CacheDir + "/" + id->at("id").get<std::string>();
  for (const char* sub : {"index", "snapshots"}) {
    auto entries = platform::listDir(repoCache + "/" + sub);
    ASSERT_TRUE(entries.ok()) << repoCache << "/" << sub;
    EXPECT_FALSE(entries->empty()) << sub;
  }
  struct stat st {};
  ASSERT_EQ(::stat(runner.CacheDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(ResticRealTest, FailuresComeBackWithResticsWords) {
  std::string src = makeSource();
  // Changes are made to a copy; the fixture's runner keeps the right password and is used again
  // below.
  Runner wrong = runner;
  wrong.RepoPassword = "not the password";
  auto backup = wrong.Backup(ctx.withTimeout(kLimit), {src});
  ASSERT_FALSE(backup.status.ok());
  EXPECT_THAT(backup.status.error().message(), StartsWith("restic backup failed: exit status 1: "));
  EXPECT_THAT(backup.status.error().message(), HasSubstr("wrong password"));
  // restic fails before it prints a summary, so the statistics stay at their zero values.
  EXPECT_EQ(backup.stats, Stats{});

  // Well-formed as an id but not in the repository, so the failure comes from restic's lookup.
  Status st = runner.Restore(ctx.withTimeout(kLimit), "0123456789abcdef", work.file("t"), {});
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), StartsWith("restic restore failed: exit status 1: "));

  // Without the client certificate the server refuses the connection.
  Runner noClientCert = runner;
  noClientCert.TLSClientCert = "";
  backup = noClientCert.Backup(ctx.withTimeout(kLimit), {src});
  ASSERT_FALSE(backup.status.ok());
  // Only the exit status is pinned; the words after it come from restic's TLS code and may differ
  // between releases.
  EXPECT_THAT(backup.status.error().message(), StartsWith("restic backup failed: exit status 1"));
}

}  // namespace
}  // namespace ivra::restic
