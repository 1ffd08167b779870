// Security descriptors written as SDDL text, read into the platform's portable description, so
// that a test can state a Windows access list the way an administrator reads one.
#pragma once

#include <string_view>

#include "platform/access_list.h"
#include "util/result.h"

namespace ivra::testing {

// Reads the owner ("O:") and the access list ("D:") of an SDDL text; a group and a system list
// are skipped. SIDs may be written as the usual two-letter aliases of machine-wide accounts or as
// S-1-... text; rights as two-letter codes or a hexadecimal number.
Result<platform::SecurityDescription> readSDDL(std::string_view text);

}  // namespace ivra::testing
