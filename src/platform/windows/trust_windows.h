// The Windows side of the program trust check that the Windows tests look at on their own.
// Windows-only; never included by portable code.
#pragma once

#include <string>
#include <vector>

#include "platform/access_list.h"
#include "platform/windows/win32.h"
#include "util/result.h"

namespace ivra::platform::win {

// The owner and the access list of a descriptor, in the form judgeAccess reads.
Result<SecurityDescription> describeSecurity(PSECURITY_DESCRIPTOR sd);

// The accounts trusted beyond SYSTEM, Administrators and TrustedInstaller: none on Windows. Under
// Wine, which has one account that owns every file and runs every program (the service
// included), that account, as the agent's own user is on POSIX.
std::vector<std::string> alsoTrustedAccounts();

}  // namespace ivra::platform::win
