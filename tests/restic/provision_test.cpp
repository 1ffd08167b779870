/*
 * Checks how a usable restic is picked from several places, and how one is fetched, verified and
 * unpacked when none of them yields one. The EnsureTest fixture gives a test private folders for
 * candidates and a local HTTP server as the release site; the test plants fake programs or
 * publishes an archive, calls ensureIn, and compares the returned path or error text. Run counts
 * of the fakes and hit counts of the server show which steps were skipped. The remaining tests
 * drive the steps by themselves: version text, HTTP fetch, and bzip2 and ZIP unpacking with its
 * size limit.
 */
#include "restic/provision.h"

#include <bzlib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "support/fake_restic.h"
#include "support/helpers.h"
#include "support/plain_http_server.h"
#include "support/temp_dir.h"
#include "util/log.h"
#include "util/sha256.h"

namespace ivra::restic::detail {
namespace {

using testing::ScopedEnv;

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Compresses in one call, so the buffer must hold the worst case: the input plus 1% plus 600
// bytes, for example 1610 bytes for an input of 1000. An error marks the test as failed but still
// returns a string.
std::string bzip2(const std::string& data) {
  std::string out(data.size() + data.size() / 100 + 600, '\0');
  auto len = static_cast<unsigned>(out.size());
  // `len` goes in as the buffer's capacity and comes back as the bytes used. The const_cast is
  // there because libbz2 declares its source pointer non-const, though it does not write through
  // it.
  int rc = BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()),
                                    static_cast<unsigned>(data.size()), 9, 0, 0);
  EXPECT_EQ(rc, BZ_OK);
  // Without this cut the unused zero bytes would stay behind the stream, and two results joined
  // together, as in StreamsAndDamage, would have filler between them.
  out.resize(len);
  return out;
}

// lstat does not follow links, so a dangling symlink counts as existing too. A missing parent
// folder reads as absence, like any other lstat error.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

using ReleaseServer = testing::PlainHttpServer;

// The parts are compared as numbers, not as text: 0.9.6 is refused because 9 is below 11, although
// "0.9" sorts after "0.11". Major and minor are required, while the patch number or a suffix such
// as "-beta" may follow. A plus sign is accepted and a minus sign is not, and a major number too
// large for an integer fails instead of wrapping round to something acceptable.
TEST(VersionText, AcceptsFromZeroElevenOn) {
  struct Case {
    const char* output;
    bool ok;
  } cases[] = {
      {"restic 0.17.3 compiled with go1.23.3 on windows/amd64\n", true},
      {"restic 0.16.4", true},
      {"restic 1.0.0", true},
      {"restic 0.11.0", true},
      {"restic 0.11", true},
      {"restic 2.0-beta", true},
      {"  restic\t+1.2\n", true},
      {"restic 0.10.9", false},
      {"restic 0.9.6", false},
      {"restic v0.17.3", false},
      {"restic", false},
      {"", false},
      {"restic 0.", false},
      {"restic 0.x", false},
      {"restic .12", false},
      {"restic -1.20", false},
      {"restic 99999999999999999999.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(versionTextOK(c.output), c.ok) << c.output;
}

TEST(VersionOK, RunsTheProgram) {
  testing::TempDir dir;
  testing::FakeRestic fake(dir.path());
  auto ctx = Context::background();
  fake.setVersion("0.17.3");
  EXPECT_TRUE(versionOK(ctx, fake.path()));
  EXPECT_EQ(fake.argv(), std::vector<std::string>{"version"});

  fake.setExitCode(1);  // whatever it printed
  EXPECT_FALSE(versionOK(ctx, fake.path()));

  // The exit status goes back to 0 so that the empty standard output is the one reason left for
  // the refusal.
  fake.setExitCode(0);
  fake.setStdout("");
  fake.setStderr("restic 0.17.3\n");  // standard error is not read
  EXPECT_FALSE(versionOK(ctx, fake.path()));

  // A program that cannot be started and an empty path both give a plain false, so a caller can go
  // on to its next candidate without handling an error.
  EXPECT_FALSE(versionOK(ctx, dir.file("missing")));
  EXPECT_FALSE(versionOK(ctx, ""));
}

// Several places hold candidates; PATH is limited to a folder of the test's own, so that a restic
// installed on the machine plays no part.
class EnsureTest : public ::testing::Test {
 protected:
  // The order of these members matters. C++ initialises them as declared, and the folder names
  // need `root`, `places` needs the names and the server, and `released` needs its own folder.
  // Destruction runs backwards, so the folders outlive what uses them.
  testing::TempDir root;
  std::string configuredDir = root.file("configured"), selfDir = root.file("self"),
              pathDir = root.file("path"), stateBin = root.file("state/bin");
  ReleaseServer server;
  // In order: the folder beside the agent, the full path where a download is stored, and the base
  // URL. The URL points at the local server, so downloads made through `places` go there.
  Places places{selfDir, stateBin + "/restic", server.url("/v0.17.3")};
  Context ctx = Context::background();
  testing::TempDir release;
  // Lives outside the searched folders, so a search cannot come upon it; it is here to supply the
  // bytes for the release.
  testing::FakeRestic released{release.path()};
  std::string script;  // the executable the release holds: a script that reports 0.17.3
  // Held by pointer so that PATH changes in SetUp, once the folder it names has been made, and not
  // while the members are being initialised.
  std::unique_ptr<ScopedEnv> path;

  void SetUp() override {
    // The state folder is left out on purpose of this list: tests that want a copy there make it
    // themselves, and the failing downloads check that it still does not exist.
    for (auto* d : {&configuredDir, &selfDir, &pathDir}) ::mkdir(d->c_str(), 0755);
    path = std::make_unique<ScopedEnv>("PATH", pathDir);
    released.setVersion("0.17.3");
    script = *platform::readFile(released.path());
  }

  // Publishes the release: the archive and a checksum list with the given digest line(s).
  void publish(const std::string& sums, const std::string& archive) {
    // Publishing again replaces what the server gave for the same two paths, which the table in
    // DownloadFailures relies on. The archive's path must be the base URL plus archiveName(), or
    // the download asks for something else.
    server.put("/v0.17.3/SHA256SUMS", sums);
    server.put("/v0.17.3/" + archiveName(), archive);
  }
  // The first line of the list belongs to another asset, so the digest has to be found by file
  // name and not by position. The digest covers the compressed archive, not the script inside it.
  void publishGood() {
    std::string archive = bzip2(script);
    publish("0123abcd  restic_0.17.3_windows_amd64.zip\n" + sha256Hex(archive) + "  " +
                archiveName() + "\n",
            archive);
  }
};

// The first acceptable candidate wins, not the newest: 0.16.4 is taken although 0.17.3 lies beside
// the agent. Zero runs of the latter show that the search stopped before reaching it.
TEST_F(EnsureTest, ConfiguredPathComesFirst) {
  testing::FakeRestic configured(configuredDir), beside(selfDir);
  configured.setVersion("0.16.4");
  beside.setVersion("0.17.3");
  auto r = ensureIn(ctx, configured.path(), places);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, configured.path());
  EXPECT_EQ(beside.runs(), 0);
}

// A configured restic that is passed over says so, why, and which restic is used instead; one
// that is not there reads "not found" and is never run.
TEST_F(EnsureTest, ThePassedOverConfiguredResticIsNamed) {
  testing::FakeRestic beside(selfDir);
  beside.setVersion("0.17.3");
  std::vector<std::string> lines;
  log::setSink([&lines](const std::string& line) { lines.push_back(line); });
  struct Case {
    const char* name;
    // A function, not a ready path, because two of the cases plant a program at the same place.
    // Arranged up front, the failing one would replace the one that is too old before that case
    // ran.
    std::function<std::string()> arrange;  // gives the configured path
    std::string why;
  } cases[] = {
      {"not there", [this] { return configuredDir + "/absent"; }, "not found"},
      {"too old",
       [this] {
         testing::FakeRestic old(configuredDir);
         old.setVersion("0.10.0");
         return old.path();
       },
       "it is not restic 0.11 or later"},
      {"failing",
       [this] {
         testing::FakeRestic failing(configuredDir);
         failing.setExitCode(3);
         return failing.path();
       },
       "`version` ended with exit status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, since exactly one line is expected from the single search that
    // follows.
    lines.clear();
    const std::string configured = c.arrange();
    auto r = ensureIn(ctx, configured, places);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, beside.path());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("the configured restic " + configured + " is passed over (" +
                                    c.why + "); using " + beside.path()));
  }
  // With no configured path there is nothing to pass over, so the same result must come without a
  // log line.
  lines.clear();
  EXPECT_EQ(*ensureIn(ctx, "", places), beside.path());
  EXPECT_TRUE(lines.empty());
  log::setSink({});
  // The check before each job says the same of a restic that has gone.
  Status gone = checkTrusted(configuredDir + "/absent");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "restic at " + configuredDir + "/absent not found");
}

// Three rounds in which the previous winner is spoilt, so the choice moves from beside the agent
// to PATH and then to the state folder. Changes carry over from round to round: the program beside
// the agent still exits with 2 in the last one.
TEST_F(EnsureTest, FallsThroughTooOldAndBrokenCandidates) {
  ASSERT_TRUE(platform::makeDirs(stateBin, 0755).ok());
  testing::FakeRestic configured(configuredDir), beside(selfDir), onPath(pathDir);
  testing::FakeRestic inState(stateBin);
  configured.setVersion("0.10.0");
  beside.setVersion("0.17.3");
  auto r = ensureIn(ctx, configured.path(), places);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, selfDir + "/restic");

  beside.setExitCode(2);
  onPath.setVersion("0.12.1");
  r = ensureIn(ctx, "", places);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, pathDir + "/restic");

  onPath.setStdout("restic");  // a single word
  inState.setVersion("0.14.0");
  r = ensureIn(ctx, configured.path(), places);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, places.fixed);
  // A download needs the checksum list, so zero requests for it show that the copy in the state
  // folder was used as it stood.
  EXPECT_EQ(server.hits("/v0.17.3/SHA256SUMS"), 0);
}

// A restic configured, beside the agent or on PATH that another user could have placed or could
// replace is refused before it ever runs, and the search ends there with an error that says where
// and why (a later candidate, even a good one, is not taken in its place).
TEST_F(EnsureTest, RefusesAResticOthersCouldReplace) {
  // Giving files to uid 65534 takes root, and the expected messages name root as the required
  // owner. Under another user the test stops here with a failure.
  ASSERT_EQ(::geteuid(), 0u) << "this test hands files to another user";
  ASSERT_TRUE(platform::makeDirs(stateBin, 0755).ok());
  // A good program in the place searched last. If the search went on after a refusal it would run
  // this one, so its run count must still be 0 after the loop.
  testing::FakeRestic inState(stateBin);
  inState.setVersion("0.17.3");
  struct {
    const char* name;
    std::string dir;
    // Applied after the program is planted. Some cases change the file it is given, others ignore
    // the argument and change the folder. Mode 0757 sets the write bit for others but not for the
    // group, which shows that one of the two bits is enough.
    std::function<void(const std::string& file)> spoil;
    std::string why;
    // When set, the planted path is passed as the configured one. Otherwise the argument is empty
    // and the search has to come upon the program by itself.
    bool configured = false;  // the path agent.json names
  } cases[] = {
      {"configured, in a folder that changed hands since install", configuredDir,
       [this](const std::string&) { (void)::chown(configuredDir.c_str(), 65534, 65534); },
       "folder " + configuredDir + " is owned by uid 65534, not root", true},
      {"beside the agent, writable by others", selfDir,
       [](const std::string& f) { ::chmod(f.c_str(), 0757); },
       selfDir + "/restic is writable by group or others (mode 0757)"},
      {"on PATH, owned by another user", pathDir,
       [](const std::string& f) { (void)::chown(f.c_str(), 65534, 65534); },
       pathDir + "/restic is owned by uid 65534, not root"},
      {"on PATH, in a folder others may write", pathDir,
       [this](const std::string&) { ::chmod(pathDir.c_str(), 0777); },
       "folder " + pathDir + " is writable by group or others (mode 0777)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // A round needs its folder owned by root, with mode 0755 and no earlier program, which the
      // cleanup after this block restores. Two cases share the PATH folder: a leftover foreign
      // owner would be reported in place of the reason under test.
      testing::FakeRestic planted(c.dir);
      planted.setVersion("0.17.3");
      c.spoil(planted.path());
      auto r = ensureIn(ctx, c.configured ? planted.path() : "", places);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "refusing restic at " + planted.path() + ": " + c.why);
      EXPECT_EQ(planted.runs(), 0);
    }
    ::chmod(c.dir.c_str(), 0755);
    (void)::chown(c.dir.c_str(), 0, 0);
    (void)::unlink((c.dir + "/restic").c_str());
  }
  EXPECT_EQ(inState.runs(), 0);
  // The agent's own download is judged like any other: whoever may write its folder could put
  // another program there under the name the agent trusts.
  ASSERT_EQ(::chmod(stateBin.c_str(), 0777), 0);
  // Naming the fixed path as the configured one sends the download's own location through the same
  // check. Here the file is unchanged and the folder's mode alone leads to the refusal.
  auto own = ensureIn(ctx, places.fixed, places);
  ASSERT_FALSE(own.ok());
  EXPECT_EQ(own.error().message(), "refusing restic at " + places.fixed + ": folder " + stateBin +
                                       " is writable by group or others (mode 0777)");
  EXPECT_EQ(inState.runs(), 0);
  ::chmod(stateBin.c_str(), 0755);
  // Where only root can write, the same program is taken.
  testing::FakeRestic onPath(pathDir);
  onPath.setVersion("0.17.3");
  // PATH comes before the state folder, so of two acceptable programs the one on PATH is returned.
  auto r = ensureIn(ctx, "", places);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, pathDir + "/restic");
}

// The state folder does not exist yet, so the download has to create it. The stored file must
// equal the unpacked script byte for byte, be executable for everyone, and pass the version check
// when run from its new place.
TEST_F(EnsureTest, DownloadsWhenNothingUsableIsFound) {
  publishGood();
  auto r = ensureIn(ctx, configuredDir + "/absent", places);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, places.fixed);
  EXPECT_EQ(*platform::readFile(places.fixed), script);
  auto info = platform::statNoFollow(places.fixed);
  EXPECT_EQ(info->mode, 0755);
  EXPECT_TRUE(versionOK(ctx, places.fixed));
}

TEST_F(EnsureTest, ReplacesAnOutdatedDownloadedCopy) {
  ASSERT_TRUE(platform::makeDirs(stateBin, 0755).ok());
  testing::FakeRestic old(stateBin);
  old.setVersion("0.9.0");
  // An unusual mode on the old copy: the 0755 expected below can then come only from the new file,
  // not from the one it replaces.
  ASSERT_TRUE(platform::setMode(old.path(), 0700).ok());
  publishGood();
  auto r = ensureIn(ctx, "", places);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*platform::readFile(places.fixed), script);
  EXPECT_EQ(platform::statNoFollow(places.fixed)->mode, 0755);
}

TEST_F(EnsureTest, DownloadFailureWrapsItsCause) {
  // The list is published without the archive, so the second request gets the 404. The digest of
  // "x" plays no part, because there is no archive to compare it with.
  server.put("/v0.17.3/SHA256SUMS", sha256Hex("x") + "  " + archiveName() + "\n");
  auto r = ensureIn(ctx, "", places);
  ASSERT_FALSE(r.ok());
  std::string cause = "GET " + server.url("/v0.17.3/") + archiveName() + ": 404 Not Found";
  EXPECT_EQ(r.error().message(), "no compatible restic and download failed: " + cause);
  // The outer message already contains the cause's text, but the cause must also stay reachable as
  // an error of its own. The null check stops the test before the next line dereferences it.
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), cause);
  EXPECT_FALSE(exists(stateBin));
}

// Every way a download can go wrong, and that none of them writes anything.
TEST_F(EnsureTest, DownloadFailures) {
  std::string archive = bzip2(script);
  std::string digest = sha256Hex(archive);
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string name = archiveName();
  std::string corrupt = bzip2("not a program");
  // Damage in the middle leaves the bzip2 signature at the start intact, so the data is recognised
  // and fails during decoding. XOR with a non-zero value is certain to change the byte.
  corrupt[corrupt.size() / 2] ^= 0x55;

  // The rows follow the stages of a download: finding the digest, comparing it, unpacking. The two
  // bad archives are listed with their correct digests, since a wrong one would end the download
  // before the unpacker saw them. In the row with two matching lines the right digest comes first
  // and a wrong one last, so the expected mismatch proves that the last one is used.
  struct Case {
    const char* what;
    std::string sums;
    std::string archive;
    std::string want;
  } cases[] = {
      {"no line for the asset", digest + "  other.bz2\n", archive,
       "checksum for " + name + " not found"},
      {"three words", digest + "  x " + name + "\n", archive,
       "checksum for " + name + " not found"},
      {"upper-case digest", upper + "  " + name + "\n", archive,
       "restic download checksum mismatch"},
      {"wrong digest", sha256Hex("other") + "  " + name + "\n", archive,
       "restic download checksum mismatch"},
      {"last matching line counts", digest + "  " + name + "\n" + sha256Hex("x") + " " + name,
       archive, "restic download checksum mismatch"},
      {"archive not bzip2", sha256Hex("plain") + "  " + name + "\n", "plain",
       "bzip2: not bzip2 data"},
      {"archive corrupt", sha256Hex(corrupt) + "  " + name + "\n", corrupt, "bzip2: "},
  };
  for (const auto& c : cases) {
    publish(c.sums, c.archive);
    // Calls download itself and not ensureIn, so the messages come without the "no compatible
    // restic" prefix.
    Status st = download(ctx, places.fixed, places.baseURL);
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_THAT(st.error().message(), StartsWith(c.want)) << c.what;
    EXPECT_FALSE(exists(stateBin)) << c.what << ": nothing may be written";
  }

  // The list itself missing.
  server.put("/v0.17.3/SHA256SUMS", "", 404);
  Status st = download(ctx, places.fixed, places.baseURL);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "GET " + server.url("/v0.17.3/SHA256SUMS") + ": 404 Not Found");

  // With the last line right, a wrong earlier one does not matter; and CRLF lines are fine.
  publish(sha256Hex("x") + "  " + name + "\r\n" + digest + "  " + name + "\r\n", archive);
  // This call succeeds and creates the state folder, so it has to stay behind the checks that the
  // folder is absent.
  st = download(ctx, places.fixed, places.baseURL);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(*platform::readFile(places.fixed), script);
}

TEST(HttpGet, StatusTransportAndRedirect) {
  ReleaseServer server;
  auto ctx = Context::background();
  server.put("/file", "body bytes");
  server.put("/moved", server.url("/file"), 302);
  server.put("/broken", "oops", 500);

  auto r = httpGet(ctx, server.url("/moved"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "body bytes");

  // The error carries the status code and its phrase; the body "oops" is not part of it.
  r = httpGet(ctx, server.url("/broken"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "GET " + server.url("/broken") + ": 500 Internal Server Error");

  // Nothing listens on this port once the probe server is gone.
  std::string deadURL;
  {
    // Binding a real server yields a port that was free a moment ago; leaving the block closes it
    // again, and the URL string outlives it.
    ReleaseServer probe;
    deadURL = probe.url("/x");
  }
  r = httpGet(ctx, deadURL);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), StartsWith("GET " + deadURL + ": "));
}

// Builds a ZIP file with libzip; entries are stored uncompressed so a test can corrupt them.
std::string makeZip(const std::string& dir,
                    const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string path = dir + "/archive.zip";
  int err = 0;
  // Tests call this more than once with the same folder. ZIP_TRUNCATE drops the entries of the
  // earlier archive, which would otherwise still be there and change which .exe comes first.
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  for (const auto& [name, data] : entries) {
    // A trailing slash marks a folder entry, whose data is ignored. Names must not be empty,
    // because back() on an empty string is undefined.
    if (name.back() == '/') {
      zip_dir_add(z, name.c_str(), 0);
      continue;
    }
    // The last argument leaves ownership of the bytes with the caller. libzip reads them when the
    // archive is closed, so `entries` has to stay alive until then.
    zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
    auto idx = zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(idx, 0);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
  }
  // Closing is what writes the archive to disk, so the file can be read back only after it.
  EXPECT_EQ(zip_close(z), 0);
  return *platform::readFile(path);
}

// The wanted entry lies in a subfolder and is spelt in capitals, so the match is on the end of the
// name and ignores case. "restic.exe.txt" does not end in .exe and is not taken.
TEST(ExtractExe, TakesTheFirstExeEntry) {
  testing::TempDir dir;
  auto zip = makeZip(dir.path(), {{"README.md", "read me"},
                                  {"restic_0.17.3/", ""},
                                  {"restic_0.17.3/RESTIC.EXE", "MZ first program"},
                                  {"second.exe", "MZ second"}});
  auto r = extractExe(zip);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "MZ first program");

  auto none = extractExe(makeZip(dir.path(), {{"restic.exe.txt", "x"}, {"LICENSE", "y"}}));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no .exe entry in restic archive");

  auto notZip = extractExe("this is not a zip archive at all");
  ASSERT_FALSE(notZip.ok());
  EXPECT_THAT(notZip.error().message(), StartsWith("zip: "));
  EXPECT_FALSE(extractExe("").ok());
}

TEST(ExtractExe, CrcMismatchIsAnError) {
  testing::TempDir dir;
  std::string payload = "MZ the program body that will be damaged";
  auto zip = makeZip(dir.path(), {{"restic.exe", payload}});
  auto at = zip.find(payload);
  ASSERT_NE(at, std::string::npos);
  // Flips one bit inside the stored payload, turning the "e" of "the" into "d". Lengths and
  // headers stay right, so the checksum alone can tell.
  zip[at + 5] ^= 0x01;
  auto r = extractExe(zip);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("CRC"));
}

TEST(DecompressBz2, StreamsAndDamage) {
  // Several times the decoder's output chunk.
  std::string big(1 << 20, '\0');
  // A fixed seed gives the same bytes on every run, and unsigned overflow is well defined. The top
  // byte is used because the low bits of such a generator repeat quickly; the result hardly
  // compresses, so the compressed side is large as well.
  std::uint32_t x = 12345;
  for (auto& c : big) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  auto r = decompressBz2(bzip2(big));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, big);

  // Joined streams give one joined output, and zero bytes behind the last stream are ignored as
  // padding.
  EXPECT_EQ(*decompressBz2(bzip2("one,") + bzip2("two")), "one,two");
  EXPECT_EQ(*decompressBz2(bzip2("padded") + std::string(16, '\0')), "padded");

  std::string whole = bzip2(big);
  // The first half is valid as far as it goes, so the decoder must notice that the end is missing
  // and not return the part it has.
  auto cut = decompressBz2(whole.substr(0, whole.size() / 2));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(), "bzip2: unexpected end of data");
  EXPECT_EQ(decompressBz2("plain text").error().message(), "bzip2: not bzip2 data");
  EXPECT_FALSE(decompressBz2("").ok());
}

// A release asset unpacks to at most the limit (256 MiB in use); a few KiB that would unpack to
// gigabytes fail with a clear error instead of filling memory. Shown here with a small limit.
TEST(Unpack, OutputBeyondTheLimitFails) {
  testing::TempDir dir;
  constexpr std::size_t kMax = 200000;
  const std::string atLimit(kMax, 'a');
  const std::string over(kMax + 1, 'b');
  struct {
    const char* name;
    // Run inside the loop because the ZIP cases write the same archive file. The case with two
    // streams unpacks to 200000 + 1 bytes, so the limit has to count the total and not start
    // afresh with the second stream.
    std::function<Result<std::string>()> unpack;
    bool ok;
  } cases[] = {
      {"bzip2 at the limit", [&] { return decompressBz2(bzip2(atLimit), kMax); }, true},
      {"bzip2 over it", [&] { return decompressBz2(bzip2(over), kMax); }, false},
      {"bzip2 streams that add up to more",
       [&] { return decompressBz2(bzip2(atLimit) + bzip2("x"), kMax); }, false},
      {"zip at the limit",
       [&] {
         return extractExe(makeZip(dir.path(), {{"restic.exe", atLimit}}), kMax);
       },
       true},
      {"zip over it",
       [&] {
         return extractExe(makeZip(dir.path(), {{"restic.exe", over}}), kMax);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.unpack();
    // error() is read only when the result holds one, since this text is also built when an
    // expected failure turns out to be a success.
    ASSERT_EQ(r.ok(), c.ok) << (r ? "" : r.error().message());
    if (c.ok) {
      EXPECT_EQ(*r, atLimit);
    } else {
      EXPECT_THAT(r.error().message(), HasSubstr(": unpacked executable larger than 200000 bytes"));
    }
  }
  EXPECT_EQ(kMaxExecutable, std::size_t{256} << 20);
}

TEST(Ensure, PublicEntryFindsResticOnPath) {
  testing::TempDir root, onPath;
  // Were the lookup to fail, the download must not leave this machine: a dead local proxy.
  ScopedEnv proxy("https_proxy", "http://127.0.0.1:9");
  ScopedEnv proxyUpper("HTTPS_PROXY", "http://127.0.0.1:9");
  ScopedEnv noProxy("no_proxy", "");
  ScopedEnv programData("ProgramData", root.path());
  ScopedEnv path("PATH", onPath.path());
  testing::FakeRestic fake(onPath.path());
  fake.setVersion("0.17.3");
  // The public entry works out its places itself, which is why the environment is set up first. An
  // empty argument means that no restic is configured.
  auto r = Ensure("");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, onPath.path() + "/restic");
}

}  // namespace
}  // namespace ivra::restic::detail
