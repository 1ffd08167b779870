// The parts of the data folder's protection that the Windows tests check on their own.
// Windows-only; never included by portable code.
#pragma once

#include "platform/windows/win32.h"

#include <string>
#include <vector>

#include "platform/access_list.h"
#include "util/result.h"

namespace ivra::platform::win {

// The security descriptor of the data folders, self-relative: owner the Administrators group; a
// protected list (nothing inherited from the folder above) granting full control to LocalSystem
// and the Administrators group, inherited by every file and folder inside.
Result<std::vector<BYTE>> dataDirSecurity();

// Whether a folder owned by `owner` may hold the agent's data: the Administrators group or
// LocalSystem, nobody else.
bool trustedOwner(PSID owner);

// `dir` and everything inside it, each with its owner; links and junctions are listed as such and
// never followed. Empty when `dir` does not exist.
Result<std::vector<FoundEntry>> listForAdoption(const std::string& dir);

// An existing `state` folder of the data folder `dataDir`, and all in it (the key, the downloaded
// restic.exe), is used only when judgeAdoption accepts it.
Status checkStateContents(const std::string& dataDir);

}  // namespace ivra::platform::win
