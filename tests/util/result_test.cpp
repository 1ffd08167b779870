/*
 * Checks that a wrapped error puts its context before the inner text yet still answers for the
 * inner kind, and that results convert implicitly from an error or a value.
 */
#include "util/result.h"

#include <gtest/gtest.h>

namespace ivra {
namespace {

TEST(Error, WrapPrintsContextAndKeepsCause) {
  Error inner("open /x: no such file or directory", ErrorKind::kNotFound);
  Error outer = Error::wrap("read CA", inner);
  EXPECT_EQ(outer.message(), "read CA: open /x: no such file or directory");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), inner.message());
  EXPECT_TRUE(outer.is(ErrorKind::kNotFound));
  EXPECT_FALSE(Error("plain").is(ErrorKind::kNotFound));

  Result<int> r = Error("boom");
  EXPECT_FALSE(r.ok());
  Result<std::string> s = std::string("v");
  EXPECT_EQ(*s, "v");
  // A default-constructed Status means success.
  Status ok;
  EXPECT_TRUE(ok.ok());
}

}  // namespace
}  // namespace ivra
