/*
 * Validates, decodes and repairs UTF-8. sequenceLength() alone judges the bytes at an index;
 * decodeAt() and toValid() advance by its answer, taking a 0 as one bad byte so that they cannot
 * stall. The index must lie inside the text.
 */
#include "util/utf8.h"

namespace ivra::utf8 {

std::size_t sequenceLength(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range allowed for the second byte
  if (b < 0x80) {
    return 1;
  } else if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;  // overlong
    if (b == 0xED) hi = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;  // overlong
    if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;  // continuation bytes, C0 and C1 (always overlong), F5 to FF
  }
  // Comes before the loop, which could otherwise read past the end of a cut-off sequence.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    // Only the second byte has a narrowed range: E0 80 80 fails because 80 is below A0.
    if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return 0;
  }
  return len;
}

CodePoint decodeAt(std::string_view s, std::size_t i) {
  std::size_t len = sequenceLength(s, i);
  if (len == 0) return {kReplacement, 1};
  auto b = static_cast<unsigned char>(s[i]);
  static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t cp = b & kLeadBits[len];
  for (std::size_t k = 1; k < len; ++k) {
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  return {cp, len};
}

std::string toValid(std::string_view s) {
  static constexpr std::string_view kReplacementText = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = sequenceLength(s, i);
    if (len == 0) {
      out += kReplacementText;
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace ivra::utf8
