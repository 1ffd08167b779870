// Files on Windows: UTF-8 names reaching the UTF-16 API, atomic replacement, and a tree removal
// that never follows a junction or symbolic link out of the tree.
#include <gtest/gtest.h>

#include <cstring>

#include "helpers.h"
// After windows.h.
#include <winioctl.h>

#include "platform/fs.h"
#include "platform/log_file.h"
#include "util/log.h"

namespace ivra::platform {
namespace {

using wintest::ScopedEnv;
using wintest::TempDir;

std::size_t entriesIn(const std::string& dir) {
  auto l = listDir(dir);
  return l ? l->size() : 0;
}

TEST(WindowsFs, Utf8NamesRoundTrip) {
  TempDir tmp;
  std::string dir = tmp.file("d\xC3\xBC\xC3\xB1 \xE2\x9C\x93");  // "dün ✓"
  ASSERT_TRUE(makeDirs(dir + "\\a\\b", 0755).ok());
  std::string f = dir + "\\\xE6\x97\xA5\xE6\x9C\xAC.txt";  // "日本.txt"
  ASSERT_TRUE(writeFile(f, "hello", 0644).ok());
  EXPECT_EQ(*readFile(f), "hello");
  auto entries = listDir(dir);
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].name, "a");
  EXPECT_TRUE((*entries)[0].isDir);
  EXPECT_EQ((*entries)[1].name, "\xE6\x97\xA5\xE6\x9C\xAC.txt");
  EXPECT_FALSE((*entries)[1].isDir);
  auto st = statNoFollow(f);
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->exists);
  EXPECT_EQ(st->size, 5);

  // The agent's log file lives in the same data folder.
  std::string logPath = dir + "\\agent.log";
  auto file = openAppend(logPath);
  ASSERT_TRUE(file.ok()) << file.error().message();
  log::attachFile(*file);
  log::line("first line");
  auto logged = readFile(logPath);
  ASSERT_TRUE(logged.ok()) << logged.error().message();
  EXPECT_NE(logged->find("first line\n"), std::string::npos) << *logged;
  log::closeFile();
}

// agent.log is renamed over an older agent.log.1 at its limit: Windows renames neither an open
// file nor onto an existing name without being asked to.
TEST(WindowsFs, AgentLogIsRenewedOverAnOlderOne) {
  TempDir tmp;
  std::string logPath = tmp.file("agent.log");
  ASSERT_TRUE(writeFile(logPath + ".1", "from an earlier run\n", 0644).ok());
  ASSERT_TRUE(attachLogFile(logPath, 100).ok());
  for (int i = 0; i < 5; ++i) log::printf("line {} {}", i, std::string(70, '.'));
  log::closeFile();
  auto older = readFile(logPath + ".1");
  auto newer = readFile(logPath);
  ASSERT_TRUE(older.ok() && newer.ok());
  // 98 bytes a line: a file is renewed after its second line.
  EXPECT_NE(older->find("line 3 "), std::string::npos) << *older;
  EXPECT_EQ(older->find("earlier"), std::string::npos) << *older;
  EXPECT_NE(newer->find("line 4 "), std::string::npos) << *newer;
}

TEST(WindowsFs, ReplaceFileSwapsWholeFileAndSetsReadOnlyMark) {
  TempDir tmp;
  std::string f = tmp.file("agent.json");
  ASSERT_TRUE(writeFile(f, "old", 0444).ok());  // read-only: must still be replaceable
  EXPECT_EQ(statNoFollow(f)->mode & 0222, 0);
  ASSERT_TRUE(replaceFile(f, "new", 0600).ok());
  EXPECT_EQ(*readFile(f), "new");
  EXPECT_NE(statNoFollow(f)->mode & 0200, 0);
  ASSERT_TRUE(replaceFile(f, "newer", 0400).ok());
  EXPECT_EQ(*readFile(f), "newer");
  EXPECT_EQ(statNoFollow(f)->mode & 0222, 0);
  EXPECT_EQ(entriesIn(tmp.path()), 1u) << "a temporary file was left behind";
}

TEST(WindowsFs, ErrorsNameThePathAndTellMissingFiles) {
  TempDir tmp;
  auto r = readFile(tmp.file("nope"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::kNotFound));
  EXPECT_EQ(r.error().message().rfind("open " + tmp.file("nope") + ": ", 0), 0u)
      << r.error().message();
  auto missingDir = readFile(tmp.file("no-dir\\f"));
  EXPECT_TRUE(!missingDir.ok() && missingDir.error().is(ErrorKind::kNotFound));
  auto st = statNoFollow(tmp.file("nope"));
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(st->exists);

  ASSERT_TRUE(writeFile(tmp.file("plain"), "x", 0644).ok());
  EXPECT_FALSE(makeDirs(tmp.file("plain\\sub"), 0755).ok());
  EXPECT_FALSE(makeDirs(tmp.file("plain"), 0755).ok());
}

TEST(WindowsFs, LongPathsWork) {
  TempDir tmp;
  std::string dir = tmp.path();
  for (int i = 0; i < 12; ++i) dir += "\\" + std::string(25, static_cast<char>('a' + i));
  ASSERT_GT(dir.size(), 300u);
  ASSERT_TRUE(makeDirs(dir, 0755).ok());
  ASSERT_TRUE(replaceFile(dir + "\\f.json", "{}", 0600).ok());
  EXPECT_EQ(*readFile(dir + "\\f.json"), "{}");
  Status removed = removeTree(tmp.file("aaaaaaaaaaaaaaaaaaaaaaaaa"));
  ASSERT_TRUE(removed.ok()) << removed.error().message();
  EXPECT_FALSE(statNoFollow(tmp.file("aaaaaaaaaaaaaaaaaaaaaaaaa"))->exists);
}

// A junction made through the reparse-point interface, as "mklink /J" does.
bool makeJunction(const std::string& link, const std::string& target) {
  if (!::CreateDirectoryW(win::widen(link).c_str(), nullptr)) return false;
  win::Handle h(::CreateFileW(win::widen(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return false;
  std::wstring substitute = L"\\??\\" + win::widen(target);
  std::wstring print = win::widen(target);
  // REPARSE_DATA_BUFFER is not in every SDK's user-mode headers: laid out by hand.
  std::vector<unsigned char> buf(8 + 8 + (substitute.size() + print.size() + 2) * 2);
  auto put16 = [&](std::size_t at, std::size_t v) {
    buf[at] = static_cast<unsigned char>(v & 0xff);
    buf[at + 1] = static_cast<unsigned char>(v >> 8);
  };
  auto put32 = [&](std::size_t at, unsigned long v) {
    for (int i = 0; i < 4; ++i) buf[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  put32(0, IO_REPARSE_TAG_MOUNT_POINT);
  put16(4, buf.size() - 8);
  put16(8, 0);
  put16(10, substitute.size() * 2);
  put16(12, (substitute.size() + 1) * 2);
  put16(14, print.size() * 2);
  std::memcpy(buf.data() + 16, substitute.c_str(), (substitute.size() + 1) * 2);
  std::memcpy(buf.data() + 16 + (substitute.size() + 1) * 2, print.c_str(), (print.size() + 1) * 2);
  DWORD ret = 0;
  bool made = ::DeviceIoControl(h.get(), FSCTL_SET_REPARSE_POINT, buf.data(),
                                static_cast<DWORD>(buf.size()), nullptr, 0, &ret, nullptr) != 0;
  h.reset();
  if (!made) ::RemoveDirectoryW(win::widen(link).c_str());
  return made;
}

TEST(WindowsFs, RemoveTreeRemovesLinksAsLinks) {
  TempDir tmp;
  std::string outside = tmp.file("outside");
  ASSERT_TRUE(makeDirs(outside + "\\keep", 0755).ok());
  ASSERT_TRUE(writeFile(outside + "\\keep\\precious", "x", 0644).ok());
  std::string tree = tmp.file("tree");
  ASSERT_TRUE(makeDirs(tree + "\\state\\bin", 0700).ok());
  ASSERT_TRUE(writeFile(tree + "\\state\\bin\\restic.exe", "y", 0444).ok());  // read-only

  makeJunction(tree + "\\state\\junction", outside);
  ::CreateSymbolicLinkW(
      win::widen(tree + "\\dirlink").c_str(), win::widen(outside).c_str(),
      SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  std::vector<std::string> links;
  for (const char* name : {"state\\junction", "dirlink"}) {
    auto st = statNoFollow(tree + "\\" + name);
    if (st && st->exists) {
      links.push_back(name);
      EXPECT_TRUE(st->isSymlink) << name;
      EXPECT_FALSE(st->isDir) << name;
    }
  }

  Status removed = removeTree(tree);
  ASSERT_TRUE(removed.ok()) << removed.error().message();
  EXPECT_FALSE(statNoFollow(tree)->exists);
  EXPECT_TRUE(statNoFollow(outside + "\\keep\\precious")->exists);
  EXPECT_TRUE(removeTree(tree).ok()) << "a missing tree is no failure";
  if (links.empty()) {
    GTEST_SKIP() << "no junction or symbolic link can be made here (Wine makes neither); "
                    "removal through links is unverified";
  }
}

// Wine shows a Unix symbolic link to a folder as a reparse point by its name but opens its
// target even when asked for the link: the removal must go by the name and never descend.
// scripts/windows-test.sh lays out IVRA_WINE_LINK_FIXTURE\tree\link -> ..\outside.
TEST(WindowsFs, RemoveTreeStopsAtAFolderLinkShownByName) {
  std::string fixture = getEnv("IVRA_WINE_LINK_FIXTURE");
  if (fixture.empty())
    GTEST_SKIP() << "no Unix link fixture (only scripts/windows-test.sh makes one)";
  ASSERT_TRUE(statNoFollow(fixture + "\\outside\\keep\\precious")->exists);
  auto link = statNoFollow(fixture + "\\tree\\link");
  ASSERT_TRUE(link.ok() && link->exists);
  (void)removeTree(fixture + "\\tree");  // Wine cannot remove the link itself
  EXPECT_TRUE(statNoFollow(fixture + "\\outside\\keep\\precious")->exists)
      << "the removal went through the link";
  EXPECT_FALSE(statNoFollow(fixture + "\\tree\\plain.txt")->exists);
}

TEST(WindowsFs, EnvironmentAndHostName) {
  ScopedEnv set("IVRA_TEST_VALUE", "w\xC3\xA9rt with blank");
  EXPECT_EQ(getEnv("IVRA_TEST_VALUE"), "w\xC3\xA9rt with blank");
  EXPECT_EQ(getEnv("ivra_test_value"), "w\xC3\xA9rt with blank");  // names ignore case here
  ScopedEnv unset("IVRA_TEST_VALUE", std::nullopt);
  EXPECT_EQ(getEnv("IVRA_TEST_VALUE"), "");
  std::string big(5000, 'x');
  ScopedEnv large("IVRA_TEST_LARGE", big);
  EXPECT_EQ(getEnv("IVRA_TEST_LARGE"), big);

  auto host = hostName();
  ASSERT_TRUE(host.ok()) << host.error().message();
  EXPECT_FALSE(host->empty());
  EXPECT_EQ(host->find('.'), std::string::npos);
  // The DNS host name keeps its letter case, unlike the upper-case NetBIOS name.
  if (std::string want = getEnv("IVRA_EXPECTED_HOSTNAME"); !want.empty()) {
    EXPECT_EQ(*host, want);
  }
}

}  // namespace
}  // namespace ivra::platform
