// The parts this program plays when it is started with a role word instead of test options.
#pragma once

namespace ivra::wintest {

inline constexpr int kNotARole = -1000;

// Runs the role named by argv[1] and returns the exit code, or kNotARole.
int runRole(int argc, wchar_t** argv);

}  // namespace ivra::wintest
