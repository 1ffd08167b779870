// The agent's data folder: the security descriptor it gets, whose ownership is trusted, and the
// folders install refuses to use.
#include <gtest/gtest.h>

#include "platform/windows/acl_windows.h"
// After windows.h.
#include <aclapi.h>
#include <sddl.h>

#include "helpers.h"
#include "platform/acl.h"
#include "platform/fs.h"

namespace ivra::platform {
namespace {

// The owner and the list of a descriptor in SDDL.
std::string sddlOf(PSECURITY_DESCRIPTOR sd) {
  LPWSTR text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text,
          nullptr)) {
    return "(not convertible: " + win::message(::GetLastError()) + ")";
  }
  std::string out = win::narrow(text);
  ::LocalFree(text);
  return out;
}

std::string contains(const Status& st, const std::string& part) {
  if (st.ok()) return "succeeded";
  return st.error().message().find(part) != std::string::npos ? "" : st.error().message();
}

TEST(WindowsDataDir, SecurityDescriptorIsProtectedAndAdministratorsOnly) {
  auto sd = win::dataDirSecurity();
  ASSERT_TRUE(sd.ok()) << sd.error().message();
  // Owner Administrators; protected (P): nothing inherited from ProgramData, whose list lets
  // users create folders; full control (FA) to LocalSystem and Administrators, carried down to
  // files (OI) and folders (CI); no entry for anyone else.
  EXPECT_EQ(sddlOf(sd->data()), "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
}

TEST(WindowsDataDir, OnlyAdministratorsAndLocalSystemAreTrustedOwners) {
  const struct {
    const wchar_t* sid;
    bool trusted;
  } cases[] = {
      {L"BA", true},                          // Administrators
      {L"SY", true},                          // LocalSystem
      {L"BU", false},                         // Users
      {L"AU", false},                         // Authenticated Users
      {L"WD", false},                         // Everyone
      {L"CO", false},                         // Creator Owner
      {L"S-1-5-21-1-2-3-1001", false},        // an ordinary account
      {L"S-1-5-21-1-2-3-500", false},         // an account named like an administrator
      {L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", false},  // TrustedInstaller
  };
  for (const auto& c : cases) {
    PSID sid = nullptr;
    ASSERT_TRUE(::ConvertStringSidToSidW(c.sid, &sid)) << win::narrow(c.sid);
    EXPECT_EQ(win::trustedOwner(sid), c.trusted) << win::narrow(c.sid);
    ::LocalFree(sid);
  }
}

TEST(WindowsDataDir, CreatesBothFoldersProtected) {
  wintest::TempDir tmp;
  const std::string ivra = tmp.file("Ivra"), agent = ivra + "\\Agent";
  Status st = prepareDataDir(agent);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_TRUE(statNoFollow(agent)->isDir);
  if (wintest::underWine()) {
    GTEST_SKIP() << "Wine keeps no security descriptors on files (it derives them from Unix "
                    "modes and owners): only the creation is checked";
  }
  for (const std::string& dir : {ivra, agent}) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::wstring w = win::widen(dir);
    ASSERT_EQ(::GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT,
                                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, nullptr, nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(sddlOf(sd), "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)") << dir;
    ::LocalFree(sd);
  }
  // Made by the installation before: kept and protected again.
  st = prepareDataDir(agent);
  EXPECT_TRUE(st.ok()) << st.error().message();
}

// The installing account's own SID (an administrator's, but not the Administrators group).
std::vector<BYTE> tokenUser() {
  HANDLE token = nullptr;
  std::vector<BYTE> buf(512);
  DWORD size = 0;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  bool ok = ::GetTokenInformation(token, TokenUser, buf.data(), static_cast<DWORD>(buf.size()),
                                  &size);
  ::CloseHandle(token);
  if (!ok) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  auto* bytes = static_cast<BYTE*>(sid);
  return {bytes, bytes + ::GetLengthSid(sid)};
}

TEST(WindowsDataDir, RefusesFoldersItCannotTrust) {
  wintest::TempDir tmp;
  // A folder owned by an account (here this one's own user, which Windows lets any process set;
  // Wine shows every folder as owned by it anyway), a file where the folder belongs.
  const std::string owned = tmp.file("owned"), file = tmp.file("file");
  ASSERT_TRUE(makeDirs(owned + "\\Ivra", 0755).ok());
  std::vector<BYTE> user = tokenUser();
  ASSERT_FALSE(user.empty());
  std::wstring w = win::widen(owned + "\\Ivra");
  (void)::SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, user.data(),
                                nullptr, nullptr, nullptr);
  ASSERT_TRUE(makeDirs(file, 0755).ok());
  ASSERT_TRUE(writeFile(file + "\\Ivra", "planted", 0644).ok());

  const struct {
    std::string agent, expected;
  } cases[] = {
      {owned + "\\Ivra\\Agent", owned + "\\Ivra is owned by "},
      {file + "\\Ivra\\Agent", file + "\\Ivra is not a folder"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contains(checkDataDir(c.agent), c.expected), "") << c.agent;
    Status st = prepareDataDir(c.agent);
    EXPECT_EQ(contains(st, c.expected), "") << c.agent;
    EXPECT_FALSE(statNoFollow(c.agent)->exists) << c.agent << " was made all the same";
  }
  // Nothing there yet, or a folder prepared before: the look ahead lets it pass. (Wine shows
  // every folder as owned by the account running it, so there the second look refuses.)
  const std::string agent = tmp.file("Ivra") + "\\Agent";
  EXPECT_TRUE(checkDataDir(agent).ok());
  ASSERT_TRUE(prepareDataDir(agent).ok());
  if (!wintest::underWine()) {
    EXPECT_TRUE(checkDataDir(agent).ok());
  }
}

// An existing state folder is adopted only when all in it is the administrators': the key goes
// there, and state\bin\restic.exe is run as LocalSystem.
TEST(WindowsDataDir, RefusesStateContentsOfAnotherAccount) {
  wintest::TempDir tmp;
  const std::string agent = tmp.file("Agent"), state = agent + "\\state";
  const std::string exe = state + "\\bin\\restic.exe";
  EXPECT_TRUE(win::checkStateContents(agent).ok()) << "no state folder yet";
  ASSERT_TRUE(makeDirs(state + "\\bin", 0700).ok());
  ASSERT_TRUE(writeFile(exe, "planted", 0755).ok());
  // Owned by this account's own user (an administrator made it elevated would give it the
  // Administrators group); Wine shows everything as owned by that user anyway.
  std::vector<BYTE> user = tokenUser();
  ASSERT_FALSE(user.empty());
  std::wstring w = win::widen(exe);
  (void)::SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, user.data(),
                                nullptr, nullptr, nullptr);

  auto found = win::listForAdoption(state);
  ASSERT_TRUE(found.ok()) << found.error().message();
  ASSERT_EQ(found->size(), 3u);
  EXPECT_EQ((*found)[0].path, state);
  EXPECT_EQ((*found)[1].path, state + "\\bin");
  EXPECT_EQ((*found)[2].path, exe);
  for (const FoundEntry& e : *found) {
    EXPECT_FALSE(e.link) << e.path;
    EXPECT_EQ(e.sd.owner.rfind("S-1-", 0), 0u) << e.path << ": " << e.sd.owner;
  }
  // The first entry owned by another account is named: under Wine the folder itself.
  const std::string refused = wintest::underWine() ? state : exe;
  Status st = win::checkStateContents(agent);
  EXPECT_EQ(contains(st, refused + " is owned by S-1-5-21-"), "");
  EXPECT_EQ(contains(st, "remove " + state + " and install again"), "");
  EXPECT_EQ(contains(checkDataDir(agent), " is owned by "), "");
  EXPECT_EQ(contains(prepareDataDir(agent), " is owned by "), "");
}

// scripts/windows-test.sh lays out IVRA_WINE_LINK_FIXTURE\ivra-link -> outside, a Unix link that
// Wine shows as a reparse point (Wine itself can make neither junctions nor symbolic links).
TEST(WindowsDataDir, RefusesALinkInPlaceOfTheFolder) {
  std::string fixture = getEnv("IVRA_WINE_LINK_FIXTURE");
  if (fixture.empty()) GTEST_SKIP() << "no Unix link fixture (only scripts/windows-test.sh makes one)";
  Status st = prepareDataDir(fixture + "\\ivra-link\\Agent");
  EXPECT_EQ(contains(st, fixture + "\\ivra-link is a link or junction (a reparse point)"), "");
  st = checkDataDir(fixture + "\\ivra-link\\Agent");
  EXPECT_EQ(contains(st, fixture + "\\ivra-link is a link or junction"), "");
  EXPECT_FALSE(statNoFollow(fixture + "\\outside\\Agent")->exists) << "made through the link";

  // Inside a state folder: listed as a link, never followed to what it leads to.
  auto found = win::listForAdoption(fixture + "\\tree");
  ASSERT_TRUE(found.ok()) << found.error().message();
  bool sawLink = false;
  for (const FoundEntry& e : *found) {
    EXPECT_EQ(e.path.find("keep"), std::string::npos) << "followed the link to " << e.path;
    if (e.path == fixture + "\\tree\\link") sawLink = e.link;
  }
  EXPECT_TRUE(sawLink);
}

}  // namespace
}  // namespace ivra::platform
