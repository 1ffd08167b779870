// Percent-encoding of text for a URL's path.
#pragma once

#include <string>
#include <string_view>

namespace ivra {

// `text` with every byte but ASCII letters, digits and those in `keep` written as %XX
// (upper-case hexadecimal).
std::string percentEncode(std::string_view text, std::string_view keep);

}  // namespace ivra
