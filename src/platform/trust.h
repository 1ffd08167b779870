// Whether a program may be trusted to run with the agent's rights: only an administrator could
// have put it where it is, and only an administrator can change or replace it.
#pragma once

#include <string>

#include "util/result.h"

namespace ivra::platform {

// Succeeds when the file at `path` (symbolic links followed) and the folder holding it can be
// written by nobody but an administrator. POSIX: the file and its folder are owned by root (or
// by the agent's own user, who runs it anyway), the file is writable by neither group nor
// others, and the folder is either not or sticky (then nobody else can rename or remove a file
// that is not theirs); a link's own folder is held to the same rule. Windows: the owner of the
// file and of its folder is Administrators, SYSTEM or TrustedInstaller. The error says which
// file or folder fails and why; a missing file is an ErrorKind::kNotFound error.
Status checkAdminOnly(const std::string& path);

}  // namespace ivra::platform
