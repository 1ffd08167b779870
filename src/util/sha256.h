// SHA-256 digests as the agent writes and compares them.
#pragma once

#include <string>
#include <string_view>

namespace ivra {

// The SHA-256 digest of the bytes as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);

}  // namespace ivra
