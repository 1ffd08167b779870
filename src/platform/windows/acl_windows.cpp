#include "platform/windows/win32.h"
// After windows.h.
#include <aclapi.h>

#include "platform/acl.h"

namespace ivra::platform {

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
  if (DWORD err = ::SetEntriesInAclW(2, grants, nullptr, &acl); err != ERROR_SUCCESS) {
    return win::error("protect " + path, err);
  }
  // Protected: nothing comes down from the program-data folder, whose list lets every user
  // read. The system carries the new inheritable entries down to what is already inside.
  std::wstring wpath = win::widen(path);
  DWORD err = ::SetNamedSecurityInfoW(
      wpath.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, acl, nullptr);
  ::LocalFree(acl);
  if (err != ERROR_SUCCESS) return win::error("protect " + path, err);
  return OkStatus();
}

}  // namespace ivra::platform
