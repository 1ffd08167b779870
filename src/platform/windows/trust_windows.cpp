#include "platform/windows/trust_windows.h"
// After windows.h.
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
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

std::optional<LinkTarget> linkTarget(const BYTE* data, std::size_t size) {
  auto word = [&](std::size_t at) {
    WORD w = 0;
    std::memcpy(&w, data + at, sizeof w);
    return w;
  };
  if (size < 16) return std::nullopt;
  DWORD tag = 0;
  std::memcpy(&tag, data, sizeof tag);
  std::size_t names = 0;  // where the path buffer starts
  bool relative = false;
  if (tag == IO_REPARSE_TAG_SYMLINK) {
    if (size < 20) return std::nullopt;
    ULONG flags = 0;
    std::memcpy(&flags, data + 16, sizeof flags);
    relative = (flags & 1) != 0;  // SYMLINK_FLAG_RELATIVE
    names = 20;
  } else if (tag == IO_REPARSE_TAG_MOUNT_POINT) {
    names = 16;
  } else {
    return std::nullopt;
  }
  const std::size_t offset = word(8), length = word(10);
  if (length == 0 || length % 2 != 0 || names + offset + length > size) return std::nullopt;
  std::wstring name(length / 2, L'\0');
  std::memcpy(name.data(), data + names + offset, length);
  if (relative) return LinkTarget{name, true};
  // The NT form: \??\C:\x, \??\UNC\host\share\x; a volume named by its GUID has no Win32 path.
  if (name.rfind(L"\\??\\", 0) != 0) return std::nullopt;
  name.erase(0, 4);
  if (name.rfind(L"UNC\\", 0) == 0) return LinkTarget{L"\\" + name.substr(3), false};
  if (name.size() < 2 || name[1] != L':') return std::nullopt;
  return LinkTarget{name, false};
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

// As many links as the system itself follows in one path.
constexpr int kMaxLinks = 63;

// Judges the entry at `path` itself (a link as the link, not where it leads) and tells where it
// leads when it is a symbolic link or a junction.
Status judgeEntry(const std::string& path, AccessRole role, const std::string& what,
                  const std::vector<std::string>& alsoTrusted,
                  std::optional<win::LinkTarget>& leadsTo) {
  leadsTo.reset();
  std::wstring w = win::widen(path);
  // The root of a share opens only with its separator (\\host\share\).
  if (windowsJoin({path, ".."}) == path && !w.empty() && w.back() != L'\\') w += L'\\';
  win::Handle h(::CreateFileW(w.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return win::lastError("open " + what);
  BY_HANDLE_FILE_INFORMATION info{};
  const bool link = ::GetFileInformationByHandle(h.get(), &info) &&
                    (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (link) {
    // Whoever may write the link may point it elsewhere, whatever its place on the way.
    role = AccessRole::kProgram;
    std::vector<BYTE> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD got = 0;
    if (::DeviceIoControl(h.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                          static_cast<DWORD>(data.size()), &got, nullptr)) {
      leadsTo = win::linkTarget(data.data(), got);
    }
  }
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

// Judges the way to the program at the absolute `path` from the root of its drive or share
// down: each folder, the program, and each link or junction on the way as itself, then, afresh,
// the way to where it leads with the rest of the path behind it. Whoever may change the program
// or rename or replace any of these can put another program in its place.
Status walk(const std::string& path, int links, const std::vector<std::string>& alsoTrusted,
            TrustSpan span) {
  std::vector<std::string> chain;  // the path, its folder, ... , the root
  for (std::string current = windowsClean(path);;) {
    chain.push_back(current);
    std::string parent = windowsJoin({current, ".."});
    if (parent == current || parent == "." || parent.empty()) break;
    current = std::move(parent);
  }
  for (std::size_t i = chain.size(); i-- > 0;) {
    const std::string& entry = chain[i];
    const AccessRole role = i == 0                       ? AccessRole::kProgram
                            : i == 1                     ? AccessRole::kHoldingFolder
                            : span == TrustSpan::kLasting ? AccessRole::kAboveFolderLasting
                                                         : AccessRole::kAboveFolder;
    std::optional<win::LinkTarget> leadsTo;
    if (Status st =
            judgeEntry(entry, role, i == 0 ? entry : "folder " + entry, alsoTrusted, leadsTo);
        !st) {
      return st;
    }
    if (!leadsTo) continue;
    if (++links > kMaxLinks) return win::error("resolve " + path, ERROR_CANT_RESOLVE_FILENAME);
    std::string target = win::narrow(leadsTo->path);
    if (leadsTo->relative && i + 1 < chain.size()) target = windowsJoin({chain[i + 1], target});
    // What follows the link in the path (chain[0] starts with entry).
    return walk(windowsJoin({target, std::string_view(chain[0]).substr(entry.size())}), links,
                alsoTrusted, span);
  }
  return OkStatus();
}

Result<std::wstring> fullPath(const std::string& path) {
  if (path.empty()) return Error("no program path given");
  std::wstring given = win::widen(path);
  std::wstring full(32768, L'\0');
  DWORD n =
      ::GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (n == 0 || n >= full.size()) return win::lastError("resolve " + path);
  full.resize(n);
  return full;
}

// The way as written is judged entry by entry, following links and junctions as the system
// does; then the way the system reports as final for the file open in `file`, which also covers
// what cannot be followed here (a volume mounted by its GUID, a link that only its name shows as
// one).
Status judgeOpened(const std::string& path, const std::wstring& full, HANDLE file,
                   TrustSpan span) {
  const std::vector<std::string> alsoTrusted = win::alsoTrustedAccounts();
  if (Status st = walk(win::narrow(full), 0, alsoTrusted, span); !st) return st;

  std::wstring final(32768, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(file, final.data(), static_cast<DWORD>(final.size()),
                                        FILE_NAME_NORMALIZED);
  if (n == 0 || n >= final.size()) return win::lastError("resolve " + path);
  final.resize(n);
  final = withoutDevicePrefix(final);
  if (samePath(final, full)) return OkStatus();
  return walk(win::narrow(final), 0, alsoTrusted, span);
}

}  // namespace

Status checkAdminOnly(const std::string& path, TrustSpan span) {
  auto full = fullPath(path);
  if (!full) return full.error();
  win::Handle file(::CreateFileW(full->c_str(), READ_CONTROL,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return win::lastError("open " + path);
  return judgeOpened(path, *full, file.get(), span);
}

Status checkAdminOnlyFolder(const std::string&, TrustSpan) { return OkStatus(); }

// Held without write or delete sharing from before the judgement until the handle is closed:
// the file cannot be written, renamed, removed or replaced meanwhile, and the system's loader,
// which opens it for reading, still can.
Result<TrustedProgram> openTrusted(const std::string& path) {
  auto full = fullPath(path);
  if (!full) return full.error();
  win::Handle file(::CreateFileW(full->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return win::lastError("open " + path);
  if (Status st = judgeOpened(path, *full, file.get(), TrustSpan::kStart); !st) {
    return st.error();
  }
  return TrustedProgram(path, win::narrow(*full),
                        reinterpret_cast<std::intptr_t>(file.release()));
}

void TrustedProgram::close() {
  if (native_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(std::exchange(native_, -1)));
}

}  // namespace ivra::platform
