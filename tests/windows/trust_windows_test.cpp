// Who could have put a program where it is, on Windows: the access-list cases read by the
// system's own SDDL parser into the agent's description, and the check on real files and folders
// (Wine derives a file's list from its Unix mode and turns a list it is given into one, so a
// grant to Everyone is real there too).
#include "platform/windows/trust_windows.h"

#include <gtest/gtest.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "helpers.h"
#include "platform/access_cases.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/trust.h"
#include "service/service.h"

namespace ivra::platform {
namespace {

// A descriptor from SDDL text, freed at the end of the scope.
struct Descriptor {
  PSECURITY_DESCRIPTOR sd = nullptr;
  explicit Descriptor(const std::string& sddl) {
    std::wstring w = win::widen(sddl);
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(w.c_str(), SDDL_REVISION_1, &sd,
                                                                nullptr)) {
      sd = nullptr;
    }
  }
  ~Descriptor() { ::LocalFree(sd); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
};

TEST(WindowsTrust, AccessListsAsTheSystemReadsThem) {
  for (const auto& c : cases::kAccessCases) {
    SCOPED_TRACE(c.name);
    Descriptor d(c.sddl);
    ASSERT_NE(d.sd, nullptr) << win::message(::GetLastError());
    auto sd = win::describeSecurity(d.sd);
    ASSERT_TRUE(sd.ok()) << sd.error().message();
    cases::expectVerdict(c, judgeAccess(*sd, c.role, "X"));
  }
}

// Reparse data as FSCTL_GET_REPARSE_POINT returns it: a symbolic link (with its flags) or a
// junction, its substitute name first and the print name after it.
std::vector<BYTE> reparseData(DWORD tag, const std::wstring& substitute, ULONG flags = 0) {
  const std::wstring print = L"shown";
  const std::size_t names = tag == IO_REPARSE_TAG_SYMLINK ? 20 : 16;
  std::vector<BYTE> out(names + (substitute.size() + print.size()) * 2);
  auto put = [&](std::size_t at, const void* v, std::size_t n) { std::memcpy(&out[at], v, n); };
  const WORD subLen = static_cast<WORD>(substitute.size() * 2), printOff = subLen,
             printLen = static_cast<WORD>(print.size() * 2), zero = 0,
             dataLen = static_cast<WORD>(out.size() - 8);
  put(0, &tag, 4);
  put(4, &dataLen, 2);
  put(6, &zero, 2);
  put(8, &zero, 2);
  put(10, &subLen, 2);
  put(12, &printOff, 2);
  put(14, &printLen, 2);
  if (tag == IO_REPARSE_TAG_SYMLINK) put(16, &flags, 4);
  put(names, substitute.data(), subLen);
  put(names + subLen, print.data(), printLen);
  return out;
}

TEST(WindowsTrust, WhereALinkOrJunctionLeads) {
  struct Case {
    const char* name;
    std::vector<BYTE> data;
    std::optional<std::wstring> path;
    bool relative = false;
  } cases[] = {
      {"symbolic link to a drive path",
       reparseData(IO_REPARSE_TAG_SYMLINK, L"\\??\\C:\\tools\\bin"), L"C:\\tools\\bin"},
      {"symbolic link to a share",
       reparseData(IO_REPARSE_TAG_SYMLINK, L"\\??\\UNC\\host\\share\\x"), L"\\\\host\\share\\x"},
      {"relative symbolic link", reparseData(IO_REPARSE_TAG_SYMLINK, L"..\\bin", 1), L"..\\bin",
       true},
      {"junction", reparseData(IO_REPARSE_TAG_MOUNT_POINT, L"\\??\\D:\\real"), L"D:\\real"},
      {"junction to a volume by its GUID",
       reparseData(IO_REPARSE_TAG_MOUNT_POINT,
                   L"\\??\\Volume{0b1e7a4c-0000-0000-0000-100000000000}\\"),
       std::nullopt},
      {"another kind of reparse point", reparseData(IO_REPARSE_TAG_DEDUP, L"\\??\\C:\\x"),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = win::linkTarget(c.data.data(), c.data.size());
    ASSERT_EQ(got.has_value(), c.path.has_value());
    if (!got) continue;
    EXPECT_EQ(win::narrow(got->path), win::narrow(*c.path));
    EXPECT_EQ(got->relative, c.relative);
    // Cut short anywhere: nothing, never a read beyond the data.
    for (std::size_t n = 0; n < c.data.size() - 10; ++n) {
      auto cut = win::linkTarget(c.data.data(), n);
      EXPECT_FALSE(cut.has_value()) << n;
    }
  }
}

// Gives `path` the access list of `sddl` ("D:..."), owner untouched.
void setList(const std::string& path, const std::string& sddl) {
  Descriptor d(sddl);
  ASSERT_NE(d.sd, nullptr);
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(d.sd, &present, &dacl, &defaulted));
  std::wstring w = win::widen(path);
  ASSERT_EQ(::SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
}

// The folder an administrator made and put on PATH, and the folders above it: a grant that lets
// others change the program, or rename the folder holding it, refuses it.
TEST(WindowsTrust, RefusesAProgramOthersMayChangeOrMove) {
  // Read and run for everyone, the rest for SYSTEM and Administrators, as in Program Files.
  const std::string kFolder = "D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;WD)";
  const std::string kFile = "D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;WD)";
  struct Case {
    const char* name;
    std::function<void(const std::string& above, const std::string& dir, const std::string& exe)>
        arrange;
    std::string refused;  // the path the error starts with, after the test's folder; "" for none
    std::string why;
  } cases[] = {
      {"read and run for everyone", [](auto&, auto&, auto&) {}, "", ""},
      {"Everyone may modify the program's folder",
       [](auto&, auto& dir, auto&) { setList(dir, "D:(A;OICI;FA;;;SY)(A;OICI;0x1301bf;;;WD)"); },
       "folder \\above\\bin", " can be changed by Everyone (S-1-1-0)"},
      {"Everyone may write the program",
       [](auto&, auto&, auto& exe) { setList(exe, "D:(A;;FA;;;SY)(A;;0x120116;;;WD)"); },
       "\\above\\bin\\restic.exe",
       " can be changed by Everyone (S-1-1-0): its access list lets them write"},
      {"Everyone may rename what is in a folder further up",
       [](auto& above, auto&, auto&) {
         setList(above, "D:(A;OICI;FA;;;SY)(A;OICI;0x1301bf;;;WD)");
       },
       "folder \\above",
       " can be changed by Everyone (S-1-1-0): its access list lets them delete or "
       "rename entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wintest::TempDir tmp;
    const std::string above = tmp.file("above"), dir = above + "\\bin", exe = dir + "\\restic.exe";
    ASSERT_TRUE(makeDirs(dir, 0755).ok());
    ASSERT_TRUE(writeFile(exe, "MZ", 0755).ok());
    setList(tmp.path(), kFolder);
    setList(above, kFolder);
    setList(dir, kFolder);
    setList(exe, kFile);
    c.arrange(above, dir, exe);
    Status st = checkAdminOnly(exe);
    if (c.refused.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st.ok());
    std::string expected = c.refused.rfind("folder ", 0) == 0
                               ? "folder " + tmp.path() + c.refused.substr(7) + c.why
                               : tmp.path() + c.refused + c.why;
    EXPECT_EQ(st.error().message().rfind(expected, 0), 0u) << st.error().message();
  }

  wintest::TempDir tmp;
  Status missing = checkAdminOnly(tmp.file("restic.exe"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(ErrorKind::kNotFound)) << missing.error().message();
}

// The service runs its program as LocalSystem: one in a folder others may change is never
// registered, and the error says where to put it instead.
TEST(WindowsTrust, NoServiceForAProgramOthersMayReplace) {
  if (platform::getEnv("IVRA_WINDOWS_SERVICE_TESTS") != "1") {
    GTEST_SKIP() << "may install the real service ivra-agent; set IVRA_WINDOWS_SERVICE_TESTS=1 on "
                    "a throw-away machine or Wine prefix";
  }
  wintest::TempDir tmp;
  const std::string dir = tmp.file("Downloads"), exe = dir + "\\ivra-agent.exe";
  ASSERT_TRUE(makeDirs(dir, 0755).ok());
  wintest::copyFile(wintest::selfPath(), exe);
  setList(dir, "D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)(A;OICI;0x1301bf;;;WD)");
  const std::string expected = "refusing to register " + exe +
                               " as the service, which runs as LocalSystem: folder " + dir +
                               " can be changed by ";
  const std::string instead =
      "; put ivra-agent.exe where only administrators can change it, such as a folder under "
      "C:\\Program Files, and run it from there";
  Status st = service::CheckServiceProgram(exe);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind(expected, 0), 0u) << st.error().message();
  EXPECT_EQ(st.error().message().substr(st.error().message().size() - instead.size()), instead)
      << st.error().message();

  auto r = wintest::runRole("svc-install", {}, {}, std::chrono::seconds(60), exe);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->out.rfind("error:" + expected, 0), 0u) << r->out;
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(scm, nullptr);
  SC_HANDLE service = ::OpenServiceW(scm, L"ivra-agent", SERVICE_QUERY_CONFIG);
  if (service != nullptr) {
    // One left by another test: it must not run this program.
    std::vector<BYTE> buf(8192);
    DWORD needed = 0;
    auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    EXPECT_TRUE(::QueryServiceConfigW(service, cfg, static_cast<DWORD>(buf.size()), &needed));
    EXPECT_EQ(win::narrow(cfg->lpBinaryPathName).find(exe), std::string::npos);
    ::CloseServiceHandle(service);
  }
  ::CloseServiceHandle(scm);
}

// What the service control manager starts later, unchecked, may not lie below a folder where
// users may create folders (as directly under C:\): once that folder is gone, a user may make it
// anew with a program inside. The agent's own checked starts still accept such a folder above.
TEST(WindowsTrust, NoServiceBelowAFolderUsersMayCreateIn) {
  const std::string kFolder = "D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;WD)";
  const std::string kDrive = "D:(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)"
                             "(A;;0x4;;;AU)";
  const std::string kFile = "D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;WD)";
  wintest::TempDir tmp;
  const std::string top = tmp.file("top"), dir = top + "\\ivra", exe = dir + "\\ivra-agent.exe";
  ASSERT_TRUE(makeDirs(dir, 0755).ok());
  ASSERT_TRUE(writeFile(exe, "MZ", 0755).ok());
  setList(tmp.path(), kFolder);
  setList(top, kFolder);
  setList(dir, kFolder);
  setList(exe, kFile);
  Status plain = service::CheckServiceProgram(exe);
  EXPECT_TRUE(plain.ok()) << plain.error().message();

  // Wine keeps a list as Unix modes, which cannot say "create but not delete": there the folder
  // lets everyone write, and only the service's refusal is seen.
  const bool wine = wintest::underWine();
  setList(top, wine ? "D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1201bf;;;WD)" : kDrive);
  if (!wine) EXPECT_TRUE(checkAdminOnly(exe).ok());
  Status st = service::CheckServiceProgram(exe);
  ASSERT_FALSE(st.ok());
  const std::string why = wine ? " can be changed by "
                               : " can be changed by Authenticated Users (S-1-5-11): its access "
                                 "list lets them create folders;";
  EXPECT_NE(st.error().message().find(": folder " + top + why), std::string::npos)
      << st.error().message();
}

// A checked program is held from its judgement to its start: it can be neither written, renamed
// nor removed meanwhile, and what starts is that file.
TEST(WindowsTrust, TheCheckedProgramIsHeldUntilItStarts) {
  wintest::TempDir tmp;
  const std::string dir = tmp.file("bin"), exe = dir + "\\tool.exe";
  ASSERT_TRUE(makeDirs(dir, 0755).ok());
  wintest::copyFile(wintest::selfPath(), exe);
  auto opened = openTrusted(exe);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  const std::wstring wexe = win::widen(exe), aside = win::widen(dir + "\\aside.exe");
  EXPECT_FALSE(::MoveFileExW(wexe.c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_FALSE(::DeleteFileW(wexe.c_str()));
  HANDLE w = ::CreateFileW(wexe.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(w, INVALID_HANDLE_VALUE);
  if (w != INVALID_HANDLE_VALUE) ::CloseHandle(w);

  ProcessSpec child = wintest::procSpec(exe, {"--gtest_filter=-*"});
  child.trusted = std::make_shared<const TrustedProgram>(std::move(*opened));
  auto run = runProcess(Context::background(), child);
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_TRUE(run->success()) << run->describe();

  child.trusted.reset();  // released: now it may be moved
  EXPECT_TRUE(::MoveFileExW(wexe.c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_TRUE(openTrusted(exe).error().is(ErrorKind::kNotFound));
}

// Only where one account owns everything and runs everything (Wine) is that account trusted.
TEST(WindowsTrust, NoFurtherAccountOnARealWindows) {
  std::vector<std::string> also = win::alsoTrustedAccounts();
  if (wintest::underWine()) {
    ASSERT_EQ(also.size(), 1u);
    EXPECT_EQ(also[0].rfind("S-1-5-21-", 0), 0u) << also[0];
  } else {
    EXPECT_TRUE(also.empty());
  }
}

}  // namespace
}  // namespace ivra::platform
