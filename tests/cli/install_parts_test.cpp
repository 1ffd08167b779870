/*
 * Checks the helpers that split backup paths, take a server URL apart, find this machine's own
 * address and read a secret. The address test needs working loopback networking, and the secret
 * test depends on what standard input is.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "cli/install.h"

namespace ivra::cli {
namespace {

TEST(SplitPaths, TrimsAndDropsEmptyPieces) {
  EXPECT_EQ(splitPaths(" D:\\Data ,  E:\\Photos "),
            (std::vector<std::string>{"D:\\Data", "E:\\Photos"}));
  EXPECT_TRUE(splitPaths(",, ,").empty());
  EXPECT_EQ(splitPaths("C:\\Users"), std::vector<std::string>{"C:\\Users"});
}

// The host loses its IPv6 brackets and any "user:pw@" part. A port that isn't named stays empty
// instead of becoming 443, while one that isn't a number fails the whole URL.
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
  // With a real terminal the call would wait for someone to type.
  if (::isatty(STDIN_FILENO)) GTEST_SKIP() << "stdin is a terminal";
  std::ostringstream out;
  auto r = readSecret("Admin password: ", out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "inappropriate ioctl for device");
  // The line is ended even on failure, so that later output doesn't run on after the label.
  EXPECT_EQ(out.str(), "Admin password: \n");
}

}  // namespace
}  // namespace ivra::cli
