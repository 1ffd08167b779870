// The console behind standard input.
#pragma once

#include <string>

#include "util/result.h"

namespace ivra::platform {

// Reads one line from the console with echo switched off; the console's mode is restored on every
// way out. Fails with the system's error when standard input is not a console, and when the input
// ends before any character. The line end is not part of the result.
Result<std::string> readLineNoEcho();

}  // namespace ivra::platform
