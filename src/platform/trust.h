// Whether a program may be trusted to run with the agent's rights: only an administrator could
// have put it where it is, and only an administrator can change or replace it.
#pragma once

#include <string>

#include "util/result.h"

namespace ivra::platform {

// Succeeds when nobody but an administrator could have put the program at `path` there or can
// change or replace it: the file, the folder holding it, every folder above that one up to the
// root, and every link on the way (each link's own folder included, then the way to where it
// leads). POSIX: each is owned by root (or by the agent's own user, who runs it anyway); the
// file is writable by neither group nor others, and a folder is not either unless it is sticky,
// in which case the entry on the way must be root's (only its owner may rename or remove it).
// Windows: each is owned by SYSTEM, Administrators or TrustedInstaller (under Wine also by its one
// account, which runs everything), and its access list lets nobody else change it
// (platform/access_list.h); above the program's own folder, creating entries is allowed,
// removing or renaming them is not. The error says which file, folder or link
// fails and why; a missing file is an ErrorKind::kNotFound error.
Status checkAdminOnly(const std::string& path);

}  // namespace ivra::platform
