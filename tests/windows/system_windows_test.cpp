// The state folder's access-control list, the drive roots and the UDP source address.
#include <gtest/gtest.h>

#include "platform/windows/win32.h"
// After windows.h.
#include <aclapi.h>

#include <regex>

#include "helpers.h"
#include "platform/acl.h"
#include "platform/drives.h"
#include "platform/fs.h"
#include "platform/net.h"

namespace ivra::platform {
namespace {

struct Acl {
  bool ok = false;
  bool isProtected = false;
  struct Entry {
    BYTE type = 0;
    BYTE flags = 0;
    ACCESS_MASK mask = 0;
    std::vector<BYTE> sid;
  };
  std::vector<Entry> entries;
};

// Returns ok = false both when the security information cannot be read and when the object has no
// list at all. The list lies inside the descriptor that Windows allocates, so everything needed
// from it is copied into the entries before LocalFree releases it.
Acl readAcl(const std::string& path) {
  Acl out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring w = win::widen(path);
  if (::GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return out;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  // A missing list means that everyone has access, while an empty one gives access to nobody. Only
  // the second counts as ok, with no entries.
  out.ok = dacl != nullptr;
  out.isProtected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!::GetAce(dacl, i, reinterpret_cast<LPVOID*>(&ace))) continue;
    Acl::Entry e;
    e.type = ace->AceType;
    e.flags = ace->AceFlags;
    // These two entry types share one layout, a mask followed by the SID. Other types keep mask 0
    // and an empty sid, which equals no well-known SID in the tests.
    if (ace->AceType == ACCESS_ALLOWED_ACE_TYPE || ace->AceType == ACCESS_DENIED_ACE_TYPE) {
      auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
      e.mask = allowed->Mask;
      // SidStart is only the first part of a SID of variable length, so the length has to come
      // from GetLengthSid.
      PSID sid = &allowed->SidStart;
      auto* bytes = static_cast<BYTE*>(sid);
      e.sid.assign(bytes, bytes + ::GetLengthSid(sid));
    }
    out.entries.push_back(std::move(e));
  }
  ::LocalFree(sd);
  return out;
}

std::vector<BYTE> wellKnown(WELL_KNOWN_SID_TYPE type) {
  std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  ::CreateWellKnownSid(type, nullptr, sid.data(), &size);
  // Trimmed to the real length, or the spare zero bytes would make it differ from the same SID
  // read by readAcl.
  sid.resize(size);
  return sid;
}

TEST(WindowsAcl, StateFolderIsLimitedToSystemAndAdministrators) {
  wintest::TempDir tmp;
  std::string state = tmp.file("state");
  ASSERT_TRUE(makeDirs(state, 0700).ok());
  // One file exists before the folder is protected; the other file and the subfolder come after
  // it. The loop at the end thus covers both old and new children.
  ASSERT_TRUE(writeFile(state + "\\before.key", "k", 0600).ok());
  Status s = protectStateDir(state);
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_TRUE(writeFile(state + "\\client.key", "k", 0600).ok());
  ASSERT_TRUE(makeDirs(state + "\\bin", 0755).ok());

  const auto system = wellKnown(WinLocalSystemSid);
  const auto admins = wellKnown(WinBuiltinAdministratorsSid);
  Acl dir = readAcl(state);
  ASSERT_TRUE(dir.ok) << "no access-control list could be read back";
  if (!dir.isProtected && wintest::underWine()) {
    GTEST_SKIP() << "Wine keeps no access-control lists on files (it derives them from Unix "
                    "modes): only that the call succeeds is checked";
  }
  EXPECT_TRUE(dir.isProtected) << "entries of the folder above would still apply";
  // Fatal on a mismatch, because entries 0 and 1 are indexed below.
  ASSERT_EQ(dir.entries.size(), 2u);
  for (const auto& e : dir.entries) {
    EXPECT_EQ(e.type, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_TRUE(e.sid == system || e.sid == admins);
    EXPECT_EQ(e.mask & FILE_ALL_ACCESS, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
    EXPECT_EQ(e.flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
              OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
  }
  // Each entry is one of two accounts, so two different entries mean that both accounts are
  // present.
  EXPECT_NE(dir.entries[0].sid, dir.entries[1].sid);

  for (const char* child : {"before.key", "client.key", "bin"}) {
    Acl acl = readAcl(state + "\\" + child);
    // An empty list would pass the loop below without a single check.
    ASSERT_TRUE(acl.ok && !acl.entries.empty()) << child;
    for (const auto& e : acl.entries) {
      EXPECT_TRUE(e.sid == system || e.sid == admins) << child << " grants someone else";
      EXPECT_NE(e.flags & INHERITED_ACE, 0) << child;
    }
  }
}

TEST(WindowsDrives, RootsInLetterOrder) {
  auto roots = driveRoots();
  ASSERT_FALSE(roots.empty());
  std::regex root("[A-Z]:\\\\");
  for (const auto& r : roots) EXPECT_TRUE(std::regex_match(r, root)) << r;
  EXPECT_TRUE(std::is_sorted(roots.begin(), roots.end()));
  EXPECT_NE(std::find(roots.begin(), roots.end(), "C:\\"), roots.end());
  // A letter is listed exactly when its root can be opened.
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    std::string r = std::string(1, letter) + ":\\";
    bool listed = std::find(roots.begin(), roots.end(), r) != roots.end();
    // Bit 0 stands for A, so C is tested with 1 << 2 = 4. Only letters without a drive are
    // asserted on.
    bool exists = (::GetLogicalDrives() & (1u << (letter - 'A'))) != 0;
    if (!exists) {
      EXPECT_FALSE(listed) << r;
    }
  }
}

TEST(WindowsNet, UdpSourceAddressOfLoopback) {
  EXPECT_EQ(udpSourceAddress("127.0.0.1", "443"), "127.0.0.1");
  std::string v6 = udpSourceAddress("::1", "443");
  if (v6.empty()) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_EQ(v6, "::1");
}

}  // namespace
}  // namespace ivra::platform
