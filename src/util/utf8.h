// UTF-8 as the agent reads it, wherever it reads it: well-formed sequences only (no overlong
// forms, no surrogates, nothing above U+10FFFF), a byte that starts none standing for itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ivra::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// The length (1 to 4) of the well-formed sequence that starts at s[i]; 0 when none does there
// (a continuation byte, a byte that never occurs in UTF-8, a malformed or cut-off sequence).
std::size_t sequenceLength(std::string_view s, std::size_t i);

struct CodePoint {
  char32_t value;
  std::size_t length;  // bytes taken, at least 1
};
// The code point at s[i]; a byte that starts no well-formed sequence reads as U+FFFD, one byte
// long, so that a reader always moves on.
CodePoint decodeAt(std::string_view s, std::size_t i);

// The text with every byte that is not part of a well-formed sequence replaced by U+FFFD.
std::string toValid(std::string_view s);

}  // namespace ivra::utf8
