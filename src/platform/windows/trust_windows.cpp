#include "platform/windows/trust_windows.h"
// After windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/trust.h"

namespace ivra::platform {
namespace win {
namespace {

std::string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (sid == nullptr || !::ConvertSidToStringSidW(sid, &text)) return "";
  std::string out = narrow(text);
  ::LocalFree(text);
  return out;
}

bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string tokenUser() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  std::vector<BYTE> buf(512);
  DWORD size = 0;
  bool ok = ::GetTokenInformation(token, TokenUser, buf.data(), static_cast<DWORD>(buf.size()),
                                  &size) != FALSE;
  ::CloseHandle(token);
  return ok ? sidText(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid) : "";
}

}  // namespace

Result<SecurityDescription> describeSecurity(PSECURITY_DESCRIPTOR sd) {
  SecurityDescription out;
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!::GetSecurityDescriptorOwner(sd, &owner, &defaulted)) return lastError("read the owner");
  out.owner = sidText(owner);
  PACL dacl = nullptr;
  BOOL present = FALSE;
  if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) {
    return lastError("read the access list");
  }
  out.hasList = present && dacl != nullptr;
  if (!out.hasList) return out;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(dacl, i, &raw)) return lastError("read the access list");
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    const auto* bytes = static_cast<const BYTE*>(raw);
    AccessEntry e;
    e.flags = header->AceFlags;
    std::size_t sidOffset = 0;
    switch (header->AceType) {
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
        e.allow = true;
        [[fallthrough]];
      case ACCESS_DENIED_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_ACE_TYPE:
        sidOffset = offsetof(ACCESS_ALLOWED_ACE, SidStart);
        break;
      case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
        e.allow = true;
        [[fallthrough]];
      case ACCESS_DENIED_OBJECT_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE: {
        // The two object GUIDs are there only when their flags say so; the SID follows them.
        const auto* object = static_cast<const ACCESS_ALLOWED_OBJECT_ACE*>(raw);
        sidOffset = offsetof(ACCESS_ALLOWED_OBJECT_ACE, ObjectType);
        if ((object->Flags & ACE_OBJECT_TYPE_PRESENT) != 0) sidOffset += sizeof(GUID);
        if ((object->Flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) != 0) sidOffset += sizeof(GUID);
        break;
      }
      default:
        continue;  // grants nothing: the system's access check passes over it as well
    }
    if (sidOffset + 8 > header->AceSize) return Error("read the access list: a malformed entry");
    e.mask = *reinterpret_cast<const ACCESS_MASK*>(bytes + sizeof(ACE_HEADER));
    PSID sid = const_cast<BYTE*>(bytes + sidOffset);
    if (!::IsValidSid(sid) || sidOffset + ::GetLengthSid(sid) > header->AceSize) {
      return Error("read the access list: a malformed entry");
    }
    e.sid = sidText(sid);
    out.list.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> alsoTrustedAccounts() {
  if (!underWine()) return {};
  std::string user = tokenUser();
  if (user.empty()) return {};
  return {user};
}

}  // namespace win

namespace {

// "\\?\C:\x" and "\\?\UNC\host\share\x" as the final-path call gives them, in the usual form.
std::wstring withoutDevicePrefix(std::wstring p) {
  if (p.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\" + p.substr(7);
  if (p.rfind(L"\\\\?\\", 0) == 0) return p.substr(4);
  return p;
}

bool samePath(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Judges the entry at `path` itself (a link as the link, not where it leads).
Status judgeEntry(const std::string& path, AccessRole role, const std::string& what,
                  const std::vector<std::string>& alsoTrusted) {
  std::wstring w = win::widen(path);
  // The root of a share opens only with its separator ("\\host\share\").
  if (windowsJoin({path, ".."}) == path && !w.empty() && w.back() != L'\\') w += L'\\';
  win::Handle h(::CreateFileW(
      w.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return win::lastError("open " + what);
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (DWORD err = ::GetSecurityInfo(h.get(), SE_FILE_OBJECT,
                                    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, nullptr, nullptr, &raw);
      err != ERROR_SUCCESS) {
    return win::error("read the access list of " + what, err);
  }
  Result<SecurityDescription> sd = win::describeSecurity(raw);
  ::LocalFree(raw);
  if (!sd) return Error::wrap(what, sd.error());
  return judgeAccess(*sd, role, what, alsoTrusted);
}

// The program at `path`, the folder holding it and every folder above that one up to the root
// of its drive or share.
Status judgeWay(const std::string& path, const std::vector<std::string>& alsoTrusted) {
  if (Status st = judgeEntry(path, AccessRole::kProgram, path, alsoTrusted); !st) return st;
  AccessRole role = AccessRole::kHoldingFolder;
  for (std::string current = path;;) {
    std::string parent = windowsJoin({current, ".."});
    if (parent == current || parent == "." || parent.empty()) return OkStatus();
    if (Status st = judgeEntry(parent, role, "folder " + parent, alsoTrusted); !st) return st;
    role = AccessRole::kAboveFolder;
    current = parent;
  }
}

}  // namespace

// Whoever may change the program, or rename or replace any folder on the way to it, can put
// another program in its place. The way as written is judged entry by entry (a link or junction
// on it as itself: its owner could point it elsewhere), then the way to where the links lead.
Status checkAdminOnly(const std::string& path) {
  if (path.empty()) return Error("no program path given");
  std::wstring given = win::widen(path);
  std::wstring full(32768, L'\0');
  DWORD n =
      ::GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (n == 0 || n >= full.size()) return win::lastError("resolve " + path);
  full.resize(n);
  const std::string absolute = win::narrow(full);
  const std::vector<std::string> alsoTrusted = win::alsoTrustedAccounts();

  win::Handle file(::CreateFileW(full.c_str(), READ_CONTROL,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return win::lastError("open " + path);
  if (Status st = judgeWay(absolute, alsoTrusted); !st) return st;

  std::wstring final(32768, L'\0');
  n = ::GetFinalPathNameByHandleW(file.get(), final.data(), static_cast<DWORD>(final.size()),
                                  FILE_NAME_NORMALIZED);
  if (n == 0 || n >= final.size()) return win::lastError("resolve " + path);
  final.resize(n);
  final = withoutDevicePrefix(final);
  if (samePath(final, full)) return OkStatus();
  return judgeWay(win::narrow(final), alsoTrusted);
}

}  // namespace ivra::platform
