// Who may change a file or folder on Windows, decided from its owner and access list alone. Kept
// free of the system's headers so that the rule runs, and is tested, on every platform; the
// Windows layer reads the real descriptor into a SecurityDescription (platform/trust.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/result.h"

namespace ivra::platform {

struct AccessEntry {
  bool allow = false;       // an access-allowed entry of any form; deny and audit entries are not
  std::uint32_t flags = 0;  // the entry's inheritance flags (inherit-only is 0x08)
  std::uint32_t mask = 0;   // the rights as written, generic rights not yet mapped
  std::string sid;          // "S-1-5-32-544"
};

struct SecurityDescription {
  std::string owner;     // the owner's SID text; empty when the descriptor names none
  bool hasList = false;  // false: no access list at all, which lets everyone do everything
  std::vector<AccessEntry> list;
};

// Where an object stands on the way to a program that runs with the agent's rights.
enum class AccessRole {
  kProgram,        // the program file itself
  kHoldingFolder,  // the folder the program is in
  kAboveFolder,    // every folder above that one, up to the drive's root
  // The same for a program the service manager starts later without a check: creating entries
  // counts too, since a folder that a user may make (one directly under C:\) can be made anew by
  // that user once it is gone, with their program inside.
  kAboveFolderLasting,
};

// Succeeds when nobody but SYSTEM, the Administrators group and TrustedInstaller (and the SIDs in
// alsoTrusted) can change what the object is in its role: the owner is one of them, and no
// entry of the list that applies to the object grants another account a right that changes it.
// The error names `what` and the account. Deny entries never make a grant acceptable.
Status judgeAccess(const SecurityDescription& sd, AccessRole role, const std::string& what,
                   const std::vector<std::string>& alsoTrusted = {});

// One entry of a folder that the agent is about to adopt, as the Windows layer found it (links
// and junctions are listed, never followed).
struct FoundEntry {
  std::string path;
  bool link = false;       // a reparse point: a link or junction that may lead anywhere
  SecurityDescription sd;  // only the owner counts here
};

// Succeeds when every entry of an existing folder (`top` itself first, then what is inside) is
// owned by SYSTEM, the Administrators group or TrustedInstaller and none is a link. The owner of
// a folder or file may always rewrite its access list, so one owned by another account (made
// before the agent protected the folder above) could hold a planted program or read the key
// later, whatever list the agent gives it. The error names the first entry refused and says to
// remove `top`.
Status judgeAdoption(const std::vector<FoundEntry>& entries, const std::string& top);

}  // namespace ivra::platform
