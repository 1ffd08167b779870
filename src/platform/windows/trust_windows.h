// The Windows side of the program trust check that the Windows tests look at on their own.
// Windows-only; never included by portable code.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/access_list.h"
#include "platform/windows/win32.h"
#include "util/result.h"

namespace ivra::platform::win {

// The owner and the access list of a descriptor, in the form judgeAccess reads.
Result<SecurityDescription> describeSecurity(PSECURITY_DESCRIPTOR sd);

// Where a symbolic link or junction leads, from the reparse data that FSCTL_GET_REPARSE_POINT
// returns: a Win32 path (C:\x, \\host\share\x), or one relative to the link's folder.
// Nothing for other reparse points, for a target that has no Win32 path (a volume by GUID) and
// for malformed data.
struct LinkTarget {
  std::wstring path;
  bool relative = false;
};
std::optional<LinkTarget> linkTarget(const BYTE* data, std::size_t size);

// The accounts trusted beyond SYSTEM, Administrators and TrustedInstaller: none on Windows. Under
// Wine, which has one account that owns every file and runs every program (the service
// included), that account, as the agent's own user is on POSIX.
std::vector<std::string> alsoTrustedAccounts();

}  // namespace ivra::platform::win
