// Who may open the state folder, which holds the private key.
#pragma once

#include <string>

#include "util/result.h"

namespace ivra::platform {

// Limits an existing folder to the machine's administrators. Windows: a protected access-control
// list (nothing inherited from the folder above) granting full control to LocalSystem and the
// Administrators group alone, inherited by every file and folder inside, those already there
// included. POSIX: mode 0700.
Status protectStateDir(const std::string& path);

}  // namespace ivra::platform
