#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "cli/install.h"

namespace ivra::cli {
namespace {

// The refusal of another product shows the server's own text: whatever it holds must come out as
// one line of visible characters, so that it cannot pass for something else on the console.
TEST(QuoteText, EscapesWhatDoesNotPrint) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"ivra-kestle-lite 2", R"("ivra-kestle-lite 2")"},
      {R"(say "hi" \)", R"("say \"hi\" \\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1b[2J\x7f", 7), R"("\x00\x01\x1b[2J\x7f")"},
      // Letters, marks and symbols of any script stay as they are.
      {"Kestl\u00e9 \u00fc\u0308 \u4e2d \U0001F600",
       "\"Kestl\u00e9 \u00fc\u0308 \u4e2d \U0001F600\""},
      // C1 controls (U+009B starts a control sequence on some terminals), spaces other than the
      // blank, line and paragraph separators, and format characters such as the bidirectional
      // overrides that reorder what follows them.
      {"a\u0085b\u009b2J", R"("a\u0085b\u009b2J")"},
      {"\u00a0\u2007\u3000", R"("\u00a0\u2007\u3000")"},
      {"x\u2028y\u2029z", R"("x\u2028y\u2029z")"},
      {"abc\u202edcba\u200b\u2066\ufeff\u00ad", R"("abc\u202edcba\u200b\u2066\ufeff\u00ad")"},
      {"\ue000\U000F0000\U000E0041", R"("\ue000\U000f0000\U000e0041")"},
      // Bytes that are not UTF-8 are shown one by one: stray continuation bytes, cut sequences,
      // overlong forms, surrogates and values above U+10FFFF.
      {"\x80\xbf", R"("\x80\xbf")"},
      {"ok\xe4\xb8", R"("ok\xe4\xb8")"},
      {"\xc0\xa2\xe0\x80\xa2", R"("\xc0\xa2\xe0\x80\xa2")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80\xff", R"("\xf4\x90\x80\x80\xff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteText(c.in), c.want) << c.want;
}

TEST(SplitPaths, TrimsAndDropsEmptyPieces) {
  EXPECT_EQ(splitPaths(" D:\\Data ,  E:\\Photos "),
            (std::vector<std::string>{"D:\\Data", "E:\\Photos"}));
  EXPECT_TRUE(splitPaths(",, ,").empty());
  EXPECT_EQ(splitPaths("C:\\Users"), std::vector<std::string>{"C:\\Users"});
}

TEST(HostPortOf, ReadsHostAndPortLikeAUrlParser) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"https://10.1.2.3:8000", true, "10.1.2.3", "8000"},
      {"https://[2001:db8::1]:8443/x", true, "2001:db8::1", "8443"},
      {"https://kestle.example/path?q", true, "kestle.example", ""},
      {"https://user:pw@h:1", true, "h", "1"},
      {"https://:8000", true, "", "8000"},
      {"https://h:port", false, "", ""},
      {"no scheme", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto hp = hostPortOf(c.url);
    ASSERT_EQ(hp.has_value(), c.ok);
    if (hp) {
      EXPECT_EQ(hp->host, c.host);
      EXPECT_EQ(hp->port, c.port);
    }
  }
}

TEST(SourceIP, IsTheLocalAddressTowardsTheServer) {
  EXPECT_EQ(sourceIP("https://127.0.0.1:8000"), "127.0.0.1");
  EXPECT_EQ(sourceIP("https://127.0.0.2"), "127.0.0.1");  // port 443 when none is named
  EXPECT_EQ(sourceIP("https://no-such-host.invalid:8000"), "");
}

TEST(ReadSecret, FailsWhenStdinIsNotATerminal) {
  if (::isatty(STDIN_FILENO)) GTEST_SKIP() << "stdin is a terminal";
  std::ostringstream out;
  auto r = readSecret("Admin password: ", out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "inappropriate ioctl for device");
  EXPECT_EQ(out.str(), "Admin password: \n");
}

}  // namespace
}  // namespace ivra::cli
