// The Windows test program. Started with a role word (roles.cpp) it is a child process of a test
// or the service that the service control manager runs; otherwise it runs the tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "roles.h"

int wmain(int argc, wchar_t** argv) {
  if (int rc = ivra::wintest::runRole(argc, argv); rc != ivra::wintest::kNotARole) return rc;
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
