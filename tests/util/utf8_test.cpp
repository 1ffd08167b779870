/*
 * Runs one table of byte strings through decodeAt, sequenceLength and toValid, so all three must
 * agree on which sequences are well formed.
 */
#include "util/utf8.h"

#include <gtest/gtest.h>

namespace ivra::utf8 {
namespace {

// Each case: the bytes, the first code point read from them and its length, and the whole text
// with every malformed byte replaced.
TEST(Utf8, WellFormedSequencesOnly) {
  // toValid puts in these three bytes once per malformed byte, not once per sequence: the
  // surrogate ED A0 80 becomes r three times.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    // Filled from plain literals, so a NUL byte would cut the input short. Some literals are split
    // because a hex escape would otherwise swallow the following "a" as another digit.
    std::string in;
    char32_t first;
    std::size_t length;
    std::string valid;
  } cases[] = {
      {"ascii", "a", U'a', 1, "a"},
      {"two bytes", "\xC3\xA9", 0xE9, 2, "\xC3\xA9"},
      {"three bytes", "\xE2\x80\xA6", 0x2026, 3, "\xE2\x80\xA6"},
      {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4, "\xF0\x9F\x98\x80"},
      {"highest", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4, "\xF4\x8F\xBF\xBF"},
      {"stray continuation",
       "\x80"
       "a",
       kReplacement, 1, r + "a"},
      {"overlong space", "\xC0\xA0", kReplacement, 1, r + r},
      {"overlong three", "\xE0\x80\xA0", kReplacement, 1, r + r + r},
      {"overlong four", "\xF0\x80\x80\xA0", kReplacement, 1, r + r + r + r},
      {"surrogate", "\xED\xA0\x80", kReplacement, 1, r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kReplacement, 1, r + r + r + r},
      {"never a lead", "\xF5\x80\x80\x80", kReplacement, 1, r + r + r + r},
      {"cut off", "\xE2\x80", kReplacement, 1, r + r},
      {"interrupted",
       "\xE2"
       "a\xA6",
       kReplacement, 1, r + "a" + r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CodePoint cp = decodeAt(c.in, 0);
    EXPECT_EQ(cp.value, c.first);
    EXPECT_EQ(cp.length, c.length);
    // For malformed input sequenceLength gives 0 where decodeAt gives 1.
    EXPECT_EQ(sequenceLength(c.in, 0), c.first == kReplacement ? 0 : c.length);
    EXPECT_EQ(toValid(c.in), c.valid);
  }
}

}  // namespace
}  // namespace ivra::utf8
