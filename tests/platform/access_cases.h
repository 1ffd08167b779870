// Access lists as Windows shows them for the places a program may be found in, and what the
// agent makes of each: shared by the portable test and the Windows one, which reads the same
// texts through the system's own SDDL parser.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/access_list.h"

namespace ivra::platform::cases {

// Spelled out as a full SID because SDDL has no two-letter alias for TrustedInstaller, unlike BA
// or SY. As a string literal it joins the neighbouring literals at compile time, both after "O:"
// and inside an entry. It is undefined again after the table, so it does not leak into the tests
// that include this header.
#define IVRA_TI "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"

struct AccessCase {
  const char* name;
  // Has to stay within the syntax that both SDDL readers accept. "D:" with nothing after it is an
  // empty list, which grants nothing and is accepted; leaving "D:" out means no list at all, which
  // is refused.
  const char* sddl;
  AccessRole role;
  // What the error says after "X " (the object's name); "" when the object is accepted.
  const char* why;
};

// The rights in a message follow from the mask. 0x1301bf (Modify) exceeds the harmless 0x1200a9
// (read and run) by 0x10116: 0x2 create files, 0x4 create folders, 0x10 and 0x100 write
// attributes, 0x10000 delete. On a file the first two read as write and append. An entry flagged
// IO applies only to what is made inside, so CREATOR OWNER with GA passes as inherit-only, while
// its FA on the program itself is refused.
inline constexpr AccessCase kAccessCases[] = {
    {"restic.exe under Program Files",
     "O:" IVRA_TI "D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)"
     "(A;ID;0x1200a9;;;BU)(A;ID;0x1200a9;;;AC)",
     AccessRole::kProgram, ""},
    {"a folder an administrator made under C:\\ (inherits Modify for Authenticated Users)",
     "O:BAD:AI(A;OICIID;FA;;;BA)(A;OICIID;FA;;;SY)(A;OICIID;0x1200a9;;;BU)(A;ID;0x1301bf;;;AU)"
     "(A;OICIIOID;SDGXGWGR;;;AU)",
     AccessRole::kHoldingFolder,
     "can be changed by Authenticated Users (S-1-5-11): its access list lets them create files, "
     "create folders, write attributes, delete or rename"},
    {"the file inside it, through the inherit-only generic rights",
     "O:BAD:AI(A;ID;FA;;;BA)(A;ID;FA;;;SY)(A;ID;0x1200a9;;;BU)(A;ID;0x1301bf;;;AU)",
     AccessRole::kProgram,
     "can be changed by Authenticated Users (S-1-5-11): its access list lets them write, append, "
     "write attributes, delete or rename"},
    {"C:\\ above the program's folder (users may create folders there)",
     "O:" IVRA_TI "D:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;;0x4;;;AU)"
     "(A;OICIIO;SDGXGWGR;;;AU)(A;OICIIO;GA;;;CO)",
     AccessRole::kAboveFolder, ""},
    {"C:\\ holding the program itself",
     "O:" IVRA_TI "D:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;;0x4;;;AU)"
     "(A;OICIIO;SDGXGWGR;;;AU)(A;OICIIO;GA;;;CO)",
     AccessRole::kHoldingFolder,
     "can be changed by Authenticated Users (S-1-5-11): its access list lets them create folders"},
    {"C:\\ above the service's folder: a user may make that folder anew once it is gone",
     "O:" IVRA_TI "D:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;;0x4;;;AU)"
     "(A;OICIIO;SDGXGWGR;;;AU)(A;OICIIO;GA;;;CO)",
     AccessRole::kAboveFolderLasting,
     "can be changed by Authenticated Users (S-1-5-11): its access list lets them create folders"},
    {"Program Files above the service's folder",
     "O:" IVRA_TI "D:PAI(A;;FA;;;" IVRA_TI ")(A;CIIO;GA;;;" IVRA_TI ")(A;;0x1301bf;;;SY)"
     "(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)(A;;0x1200a9;;;BU)"
     "(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)(A;;0x1200a9;;;AC)(A;OICIIO;GXGR;;;AC)",
     AccessRole::kAboveFolderLasting, ""},
    {"ProgramData above the service's folder (users may make files and folders)",
     "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)"
     "(A;CI;0x100116;;;BU)",
     AccessRole::kAboveFolderLasting,
     "can be changed by Users (S-1-5-32-545): its access list lets them create files, create "
     "folders"},
    {"ProgramData above the program's folder",
     "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)"
     "(A;CI;0x100116;;;BU)",
     AccessRole::kAboveFolder, ""},
    {"a folder above whose entries users may delete", "O:BAD:(A;;FA;;;BA)(A;;0x100046;;;BU)",
     AccessRole::kAboveFolder,
     "can be changed by Users (S-1-5-32-545): its access list lets them delete or rename entries"},
    {"a file owned by an ordinary account", "O:S-1-5-21-1-2-3-1001D:(A;;FA;;;SY)(A;;FA;;;BA)",
     AccessRole::kProgram,
     "is owned by S-1-5-21-1-2-3-1001, not by Administrators, SYSTEM or TrustedInstaller"},
    {"a folder owned by Users", "O:BUD:(A;;FA;;;SY)", AccessRole::kAboveFolder,
     "is owned by Users (S-1-5-32-545), not by Administrators, SYSTEM or TrustedInstaller"},
    {"generic write for Users", "O:BAD:(A;;GW;;;BU)", AccessRole::kProgram,
     "can be changed by Users (S-1-5-32-545): its access list lets them write, append, write "
     "attributes"},
    {"generic all for Everyone above", "O:SYD:(A;;GA;;;WD)", AccessRole::kAboveFolder,
     "can be changed by Everyone (S-1-1-0): its access list lets them delete or rename entries, "
     "delete or rename, change permissions, take ownership"},
    {"take ownership for the interactive users", "O:SYD:(A;;WO;;;IU)", AccessRole::kProgram,
     "can be changed by INTERACTIVE (S-1-5-4): its access list lets them take ownership"},
    {"change permissions for an account", "O:SYD:(A;;RCWD;;;S-1-5-21-1-2-3-1001)",
     AccessRole::kHoldingFolder,
     "can be changed by S-1-5-21-1-2-3-1001: its access list lets them change permissions"},
    {"CREATOR OWNER, inherit-only: for what others make inside", "O:BAD:(A;OICIIO;GA;;;CO)",
     AccessRole::kHoldingFolder, ""},
    {"CREATOR OWNER on the program itself", "O:BAD:(A;;FA;;;CO)", AccessRole::kProgram,
     "can be changed by CREATOR OWNER (S-1-3-0): its access list lets them write"},
    {"a deny entry does not make a grant acceptable", "O:BAD:(D;;FA;;;WD)(A;;FA;;;BU)",
     AccessRole::kProgram, "can be changed by Users (S-1-5-32-545)"},
    {"read and run for everyone", "O:BAD:(A;;0x1200a9;;;WD)(A;;FA;;;SY)", AccessRole::kProgram, ""},
    {"an empty list", "O:BAD:", AccessRole::kProgram, ""},
    {"no list at all", "O:BA", AccessRole::kProgram,
     "has no access list, which lets everyone change it"},
};

#undef IVRA_TI

// What judgeAccess said of the case's descriptor (named "X") against what the case expects.
inline void expectVerdict(const AccessCase& c, const Status& st) {
  // Made a std::string so that the text is compared, not the pointer.
  if (std::string(c.why).empty()) {
    EXPECT_TRUE(st.ok()) << st.error().message();
  } else {
    // A failure here returns from this helper only, so the calling loop still goes on to the next
    // row. It also keeps error() below from being called on an accepted status.
    ASSERT_FALSE(st.ok());
    // rfind from position 0 is a prefix test, so a row may stop before the full list of rights:
    // the deny row ends after the SID and leaves the rights unchecked. The caller must have passed
    // "X" as the object's name.
    EXPECT_EQ(st.error().message().rfind(std::string("X ") + c.why, 0), 0u) << st.error().message();
  }
}

}  // namespace ivra::platform::cases
