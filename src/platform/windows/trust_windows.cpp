/*
 * Checks that a file and the folder holding it are owned by Administrators, SYSTEM or
 * TrustedInstaller. checkAdminOnly opens the file, tests its owner, asks the same handle for the
 * resolved path, and then tests the folder cut from that path. The first failure ends the check
 * and is returned.
 */
#include "platform/windows/win32.h"
// After windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <string>

#include "platform/trust.h"

namespace ivra::platform {
namespace {

// The NT SERVICE\TrustedInstaller account, which owns what Windows itself installs.
constexpr wchar_t kTrustedInstaller[] =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// Links are followed, so the handle and the owner read through it belong to the target.
// READ_CONTROL is the right that reading the owner needs.
win::Handle openForOwner(const std::wstring& path) {
  // Backup semantics let the same call open a folder.
  return win::Handle(::CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

std::string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  std::string out = win::narrow(text);
  ::LocalFree(text);
  return out;
}

bool administrative(PSID owner) {
  if (::IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
      ::IsWellKnownSid(owner, WinLocalSystemSid)) {
    return true;
  }
  PSID installer = nullptr;
  // If the text cannot be converted, the owner counts as not administrative.
  if (!::ConvertStringSidToSidW(kTrustedInstaller, &installer)) return false;
  bool same = ::EqualSid(owner, installer) != FALSE;
  ::LocalFree(installer);
  return same;
}

Status checkOwner(HANDLE h, const std::string& what) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD err = ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                nullptr, nullptr, &sd);
  // GetSecurityInfo returns its error code directly, so GetLastError() is not consulted.
  if (err != ERROR_SUCCESS) return win::error("read the owner of " + what, err);
  Status st = OkStatus();
  // owner points into sd, so sd is freed only after sidText has used it.
  if (owner == nullptr || !administrative(owner)) {
    st = Error(what + " is owned by " + (owner ? sidText(owner) : std::string("nobody")) +
               ", not by Administrators, SYSTEM or TrustedInstaller");
  }
  ::LocalFree(sd);
  return st;
}

}  // namespace

Status checkAdminOnly(const std::string& path) {
  win::Handle file = openForOwner(win::widen(path));
  // A missing file yields kNotFound here, which trustedFound accepts as nothing to refuse.
  if (!file.valid()) return win::lastError("open " + path);
  if (Status st = checkOwner(file.get(), path); !st) return st;

  // The folder that really holds the file, links and junctions resolved.
  std::wstring final(32768, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(file.get(), final.data(), static_cast<DWORD>(final.size()),
                                        FILE_NAME_NORMALIZED);
  // On success n excludes the terminating null; a buffer too small gives the size needed instead,
  // hence the second test.
  if (n == 0 || n >= final.size()) return win::lastError("resolve " + path);
  final.resize(n);
  std::wstring::size_type slash = final.find_last_of(L'\\');
  if (slash == std::wstring::npos) return OkStatus();
  // \\?\C:\Tools\restic.exe gives \\?\C:\Tools.
  std::wstring folder = final.substr(0, slash);
  const std::string what = "folder " + win::narrow(folder);
  win::Handle dir = openForOwner(folder);
  if (!dir.valid()) return win::lastError("open " + what);
  return checkOwner(dir.get(), what);
}

}  // namespace ivra::platform
