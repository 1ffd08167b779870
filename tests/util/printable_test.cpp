#include "util/printable.h"

#include <gtest/gtest.h>

#include <string>

namespace ivra {
namespace {

// Whatever a server's reply, a file or an administrator's typing holds must come out as one line
// of visible characters on the console and in the log, so that it cannot pass for something else
// there. quoteText (the refusal of another product shows its name so) adds quotes and escapes the
// quote and the backslash, so that the text can be read back exactly.
TEST(Printable, EscapesWhatDoesNotPrint) {
  struct Case {
    std::string in;
    std::string printable;
    std::string quoted;
  } cases[] = {
      {"", "", R"("")"},
      {"ivra-kestle-lite 2", "ivra-kestle-lite 2", R"("ivra-kestle-lite 2")"},
      // Quotes and backslashes (Windows paths) stay as they are in the plain form.
      {R"(say "hi" \)", R"(say "hi" \)", R"("say \"hi\" \\")"},
      {R"(C:\Users\a.b)", R"(C:\Users\a.b)", R"("C:\\Users\\a.b")"},
      {"\a\b\f\n\r\t\v", R"(\a\b\f\n\r\t\v)", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1b[2J\x7f", 7), R"(\x00\x01\x1b[2J\x7f)", R"("\x00\x01\x1b[2J\x7f")"},
      // A version that would return to the line start, erase it and show a false fingerprint.
      {"3.2\r\x1b[2KTLS certificate fingerprint (SHA-256): 00\n",
       R"(3.2\r\x1b[2KTLS certificate fingerprint (SHA-256): 00\n)",
       R"("3.2\r\x1b[2KTLS certificate fingerprint (SHA-256): 00\n")"},
      // Letters, marks and symbols of any script stay as they are.
      {"Kestl\u00e9 \u00fc\u0308 \u4e2d \U0001F600 \u2026 \u2014",
       "Kestl\u00e9 \u00fc\u0308 \u4e2d \U0001F600 \u2026 \u2014",
       "\"Kestl\u00e9 \u00fc\u0308 \u4e2d \U0001F600 \u2026 \u2014\""},
      // C1 controls (U+009B starts a control sequence on some terminals), spaces other than the
      // blank, line and paragraph separators, and format characters such as the bidirectional
      // overrides that reorder what follows them.
      {"a\u0085b\u009b2J", R"(a\u0085b\u009b2J)", R"("a\u0085b\u009b2J")"},
      {"\u00a0\u2007\u3000", R"(\u00a0\u2007\u3000)", R"("\u00a0\u2007\u3000")"},
      {"x\u2028y\u2029z", R"(x\u2028y\u2029z)", R"("x\u2028y\u2029z")"},
      {"abc\u202edcba\u200b\u2066\ufeff\u00ad", R"(abc\u202edcba\u200b\u2066\ufeff\u00ad)",
       R"("abc\u202edcba\u200b\u2066\ufeff\u00ad")"},
      {"\ue000\U000F0000\U000E0041", R"(\ue000\U000f0000\U000e0041)",
       R"("\ue000\U000f0000\U000e0041")"},
      // The other default-ignorable code points render as nothing too: the combining grapheme
      // joiner, the Hangul fillers, Khmer's inherent vowels, Mongolian and other variation
      // selectors, an unassigned format character and the whole tag block.
      {"a\u034fb\u115f\u1160\u17b4\u17b5\u180b\u180f\u3164\ufe00\ufe0f\uffa0\u2065\ufff0",
       R"(a\u034fb\u115f\u1160\u17b4\u17b5\u180b\u180f\u3164\ufe00\ufe0f\uffa0\u2065\ufff0)",
       R"("a\u034fb\u115f\u1160\u17b4\u17b5\u180b\u180f\u3164\ufe00\ufe0f\uffa0\u2065\ufff0")"},
      {"\U000E0000\U000E0100\U000E0FFFz", R"(\U000e0000\U000e0100\U000e0fffz)",
       R"("\U000e0000\U000e0100\U000e0fffz")"},
      // Bytes that are not UTF-8 are shown one by one: stray continuation bytes, cut sequences,
      // overlong forms, surrogates and values above U+10FFFF.
      {"\x80\xbf", R"(\x80\xbf)", R"("\x80\xbf")"},
      {"ok\xe4\xb8", R"(ok\xe4\xb8)", R"("ok\xe4\xb8")"},
      {"\xc0\xa2\xe0\x80\xa2", R"(\xc0\xa2\xe0\x80\xa2)", R"("\xc0\xa2\xe0\x80\xa2")"},
      {"\xed\xa0\x80", R"(\xed\xa0\x80)", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80\xff", R"(\xf4\x90\x80\x80\xff)", R"("\xf4\x90\x80\x80\xff")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(printable(c.in), c.printable);
    EXPECT_EQ(quoteText(c.in), c.quoted);
    // Escaping what was already escaped changes nothing, so a message that holds an escaped
    // name can be escaped as a whole once more.
    EXPECT_EQ(printable(c.printable), c.printable);
    EXPECT_EQ(printable(c.quoted), c.quoted);
  }
}

}  // namespace
}  // namespace ivra
