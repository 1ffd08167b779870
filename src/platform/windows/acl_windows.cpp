/*
 * Keeps the agent's data folder under an access list that admits only LocalSystem and the
 * Administrators group, and refuses a folder that is a link, is no folder or has another owner.
 * prepareDataDir builds one descriptor with dataDirSecurity and creates the parent and the data
 * folder with it, or hands an existing one to checkExisting. checkDataDir makes the same checks
 * but creates and changes nothing. Both finish by listing the state subfolder and passing the
 * entries to judgeAdoption. protectStateDir stands apart and sets an equivalent list on a path by
 * name.
 */
#include "platform/windows/acl_windows.h"
// After windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <utility>

#include "platform/access_list.h"
#include "platform/acl.h"
#include "platform/paths.h"

namespace ivra::platform {
namespace win {
namespace {

// A well-known SID in a buffer of its own.
Result<std::vector<BYTE>> wellKnownSid(WELL_KNOWN_SID_TYPE type) {
  // The buffer starts at the largest size a SID can have, so one call is enough, and is then cut
  // to the length written back: 12 bytes for LocalSystem, 16 for Administrators. dataDirSecurity
  // adds up these exact lengths.
  std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  if (!::CreateWellKnownSid(type, nullptr, sid.data(), &size)) return lastError("well-known SID");
  sid.resize(size);
  return sid;
}

// "DOMAIN\name" of an account, or its SID text when it has no name here.
std::string accountName(PSID sid) {
  // A name or domain too long for 256 characters makes the lookup fail, and the SID text is used
  // instead, so the refusal can still tell the owner.
  wchar_t name[256], domain[256];
  DWORD nameSize = 256, domainSize = 256;
  SID_NAME_USE use;
  if (::LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) {
    std::string who = narrow(name);
    return domainSize > 0 && domain[0] != L'\0' ? narrow(domain) + "\\" + who : who;
  }
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  std::string out = narrow(text);
  ::LocalFree(text);
  return out;
}

Error linkRefused(const std::string& dir) {
  return Error(dir +
               " is a link or junction (a reparse point), which may lead anywhere: refusing to "
               "keep the agent's data there; remove it and install again");
}

// An existing folder of the two: refused unless it is a plain folder owned by the Administrators
// group or LocalSystem; the data folder itself then gets the protected list.
Status checkExisting(const std::string& dir, bool protect, const std::vector<BYTE>& security) {
  std::wstring w = widen(dir);
  DWORD attrs = ::GetFileAttributesW(w.c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, so it must be ruled out before the flags are
  // tested, or a missing folder would be reported as a link.
  if (attrs == INVALID_FILE_ATTRIBUTES) return lastError(dir);
  // By name first: Wine shows a link as a reparse point only here.
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return linkRefused(dir);
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Error(dir + " is not a folder: refusing to keep the agent's data there");
  }
  // The rest is read and changed through one handle of the folder itself, so it cannot be
  // swapped for something else in between.
  const DWORD access = READ_CONTROL | (protect ? WRITE_DAC | WRITE_OWNER : 0);
  // Backup semantics let CreateFileW open a folder, and the reparse flag opens a link itself
  // instead of its target. The write rights are requested only with protect, so a plain check
  // needs no more than READ_CONTROL.
  Handle h(::CreateFileW(w.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return lastError("open " + dir);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return lastError(dir);
  // Asked again of the opened object, since the name may have come to mean something else after
  // the check by name.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return linkRefused(dir);
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Error(dir + " is not a folder: refusing to keep the agent's data there");
  }

  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR current = nullptr;
  if (DWORD err = ::GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                    nullptr, nullptr, nullptr, &current);
      err != ERROR_SUCCESS) {
    return error("owner of " + dir, err);
  }
  // owner points into the descriptor that GetSecurityInfo allocated, so the verdict and the name
  // are both worked out before it is freed.
  const bool trusted = owner != nullptr && trustedOwner(owner);
  const std::string who = owner != nullptr ? accountName(owner) : "nobody";
  ::LocalFree(current);
  if (!trusted) {
    return Error(dir + " is owned by " + who +
                 ", not by the Administrators group or LocalSystem: another account may have "
                 "made it to plant files in it; remove it and install again");
  }
  if (!protect) return OkStatus();

  // The getters return pointers into the caller's buffer, so nothing is freed here and security
  // must outlive the call below. The cast is only for their non-const parameter.
  auto* sd = const_cast<BYTE*>(security.data());
  PSID newOwner = nullptr;
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  if (!::GetSecurityDescriptorOwner(sd, &newOwner, &defaulted) ||
      !::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) {
    return lastError("protect " + dir);
  }
  // Owner and list are replaced together: a folder that LocalSystem owned passes to
  // Administrators, and the protected flag cuts off entries inherited from the parent.
  if (DWORD err = ::SetSecurityInfo(h.get(), SE_FILE_OBJECT,
                                    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                        PROTECTED_DACL_SECURITY_INFORMATION,
                                    newOwner, nullptr, dacl, nullptr);
      err != ERROR_SUCCESS) {
    return error("protect " + dir, err);
  }
  return OkStatus();
}

// Empty for a null or unconvertible SID, so listInto still records the entry and judgeAdoption
// sees that it has no owner text.
std::string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (sid == nullptr || !::ConvertSidToStringSidW(sid, &text)) return {};
  std::string out = narrow(text);
  ::LocalFree(text);
  return out;
}

// Adds `path` and, for a folder, everything inside it to `out`; a link is listed, not followed.
Status listInto(const std::string& path, std::vector<FoundEntry>& out) {
  std::wstring w = widen(path);
  Handle h(::CreateFileW(w.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr));
  if (!h.valid()) return lastError("open " + path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return lastError(path);
  // By name as well: Wine shows a Unix link as a reparse point only there.
  DWORD attrs = ::GetFileAttributesW(w.c_str());
  // Cleared because the failure value has the reparse bit set and would pass for a link; the
  // attributes read through the handle then decide alone.
  if (attrs == INVALID_FILE_ATTRIBUTES) attrs = 0;
  if (((info.dwFileAttributes | attrs) & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    out.push_back({path, true, {}});
    return OkStatus();
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (DWORD err = ::GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                    nullptr, nullptr, nullptr, &sd);
      err != ERROR_SUCCESS) {
    return error("owner of " + path, err);
  }
  FoundEntry entry{path, false, {}};
  entry.sd.owner = sidText(owner);
  ::LocalFree(sd);
  // A folder is added before its contents, so the order is state, then state\a, then state\a\b.
  out.push_back(std::move(entry));
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return OkStatus();

  WIN32_FIND_DATAW found;
  HANDLE find = ::FindFirstFileW((w + L"\\*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    return err == ERROR_FILE_NOT_FOUND ? OkStatus() : error("list " + path, err);
  }
  Status st = OkStatus();
  do {
    std::wstring_view name = found.cFileName;
    // In a do-while, continue goes to the loop condition, so the next entry is still fetched.
    // Without this skip the recursion would enter the same folder again and again.
    if (name == L"." || name == L"..") continue;
    st = listInto(path + "\\" + narrow(name), out);
  } while (st && ::FindNextFileW(find, &found));
  ::FindClose(find);
  return st;
}

}  // namespace

// A folder that does not exist gives an empty list, not an error, since there is nothing to adopt.
// When listInto fails, the entries gathered so far are dropped.
Result<std::vector<FoundEntry>> listForAdoption(const std::string& dir) {
  std::vector<FoundEntry> out;
  if (::GetFileAttributesW(widen(dir).c_str()) == INVALID_FILE_ATTRIBUTES) {
    DWORD err = ::GetLastError();
    if (isNotFound(err)) return out;
    return error(dir, err);
  }
  if (Status st = listInto(dir, out); !st) return st.error();
  return out;
}

Status checkStateContents(const std::string& dataDir) {
  const std::string state = joinPath({dataDir, "state"});
  auto found = listForAdoption(state);
  if (!found) return found.error();
  return judgeAdoption(*found, state);
}

Result<std::vector<BYTE>> dataDirSecurity() {
  auto system = wellKnownSid(WinLocalSystemSid);
  if (!system) return system.error();
  auto admins = wellKnownSid(WinBuiltinAdministratorsSid);
  if (!admins) return admins.error();

  // An ACCESS_ALLOWED_ACE already contains the first DWORD of its SID, so that is subtracted
  // before the full SID lengths are added: 8 + 2 * (12 - 4) + 12 + 16 = 52 bytes.
  const DWORD aclSize = static_cast<DWORD>(
      sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD)) + system->size() +
      admins->size());
  std::vector<BYTE> aclBuf(aclSize);
  auto* acl = reinterpret_cast<PACL>(aclBuf.data());
  const DWORD inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  SECURITY_DESCRIPTOR sd;
  if (!::InitializeAcl(acl, aclSize, ACL_REVISION) ||
      !::AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, system->data()) ||
      !::AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, admins->data()) ||
      !::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorOwner(&sd, admins->data(), FALSE) ||
      !::SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE) ||
      !::SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return lastError("data folder security");
  }
  // The first call is expected to fail and only writes the needed length into size. The packed
  // copy is what can be returned, because sd itself points to aclBuf and admins, which end with
  // this function.
  DWORD size = 0;
  ::MakeSelfRelativeSD(&sd, nullptr, &size);
  std::vector<BYTE> out(size);
  if (size == 0 || !::MakeSelfRelativeSD(&sd, out.data(), &size)) {
    return lastError("data folder security");
  }
  return out;
}

// Validity is tested first because the comparisons need a well-formed SID. An administrator's
// personal account does not match: the owner has to be the group itself or LocalSystem.
bool trustedOwner(PSID owner) {
  return ::IsValidSid(owner) && (::IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
                                 ::IsWellKnownSid(owner, WinLocalSystemSid));
}

}  // namespace win

Status protectStateDir(const std::string& path) {
  BYTE system[SECURITY_MAX_SID_SIZE];
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD systemSize = sizeof system;
  DWORD adminsSize = sizeof admins;
  if (!::CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemSize) ||
      !::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &adminsSize)) {
    return win::lastError("protect " + path);
  }
  EXPLICIT_ACCESSW grants[2] = {};
  PSID sids[2] = {system, admins};
  for (int i = 0; i < 2; ++i) {
    grants[i].grfAccessPermissions = FILE_ALL_ACCESS;
    grants[i].grfAccessMode = SET_ACCESS;
    grants[i].grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    grants[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    grants[i].Trustee.TrusteeType = i == 0 ? TRUSTEE_IS_USER : TRUSTEE_IS_WELL_KNOWN_GROUP;
    grants[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
  }
  PACL acl = nullptr;
  // With no old list to merge into, the result holds these two grants and nothing else. The system
  // allocates it, and it is freed below before the error is looked at, so both ways out release
  // it.
  if (DWORD err = ::SetEntriesInAclW(2, grants, nullptr, &acl); err != ERROR_SUCCESS) {
    return win::error("protect " + path, err);
  }
  // Protected: nothing comes down from the program-data folder, whose list lets every user
  // read. The system carries the new inheritable entries down to what is already inside.
  std::wstring wpath = win::widen(path);
  // Only the access list is replaced; the owner stays as it was, since no owner flag is passed.
  DWORD err = ::SetNamedSecurityInfoW(
      wpath.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, acl, nullptr);
  ::LocalFree(acl);
  if (err != ERROR_SUCCESS) return win::error("protect " + path, err);
  return OkStatus();
}

Status prepareDataDir(const std::string& path) {
  auto security = win::dataDirSecurity();
  if (!security) return security.error();
  const std::string parent = joinPath({path, ".."});
  // The parent comes first because CreateDirectoryW makes only the last folder of a path. If the
  // parent already exists it is checked but keeps its own list; only the data folder has its list
  // replaced.
  for (const auto& [dir, isData] : {std::pair{parent, false}, std::pair{path, true}}) {
    SECURITY_ATTRIBUTES sa{sizeof sa, security->data(), FALSE};
    std::wstring w = win::widen(dir);
    // Created here: the list is the folder's from its first moment.
    if (::CreateDirectoryW(w.c_str(), &sa)) continue;
    DWORD err = ::GetLastError();
    // A plain file or a link of that name also gives ERROR_ALREADY_EXISTS, and checkExisting then
    // refuses it.
    if (err != ERROR_ALREADY_EXISTS) return win::error("create " + dir, err);
    if (Status st = win::checkExisting(dir, isData, *security); !st) return st;
  }
  // What an earlier install left, or another account planted before the folder was protected.
  return win::checkStateContents(path);
}

Status checkDataDir(const std::string& path) {
  for (const auto& dir : {joinPath({path, ".."}), path}) {
    std::wstring w = win::widen(dir);
    if (::GetFileAttributesW(w.c_str()) == INVALID_FILE_ATTRIBUTES) {
      DWORD err = ::GetLastError();
      // A folder not made yet is no failure here. If both are missing, the state listing is empty
      // as well.
      if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) continue;
      return win::error(dir, err);
    }
    // The empty descriptor is never read, because checkExisting returns before using it when
    // protect is false.
    if (Status st = win::checkExisting(dir, false, {}); !st) return st;
  }
  return win::checkStateContents(path);
}

// Install gave the folder its protected list; the service checks the restic it starts.
Status checkDataDirOnStart(const std::string&) { return OkStatus(); }

Status checkDataDirInUse(const std::string&) { return OkStatus(); }

}  // namespace ivra::platform
