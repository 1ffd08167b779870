/*
 * Reports a single root, since POSIX mounts every volume beneath one tree.
 */
#include "platform/drives.h"

namespace ivra::platform {

std::vector<std::string> driveRoots() { return {"/"}; }

}  // namespace ivra::platform
