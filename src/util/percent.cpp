/*
 * Escapes text byte by byte, so a character of several UTF-8 bytes gives one escape per byte: é
 * (C3 A9) becomes %C3%A9.
 */
#include "util/percent.h"

#include <absl/strings/ascii.h>

namespace ivra {

std::string percentEncode(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes above 7F.
  for (unsigned char c : text) {
    if (absl::ascii_isalnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace ivra
