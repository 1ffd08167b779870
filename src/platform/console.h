// The console behind standard input.
#pragma once

#include <functional>
#include <string>

#include "util/result.h"

namespace ivra::platform {

// Reads one line from the console with echo switched off; the console's mode is restored on every
// way out. Fails with the system's error when standard input is not a console, and when the input
// ends before any character. The line end is not part of the result. `prompt`, when given, is
// called once echo is off (or switching it off has failed) and before anything is read, so that
// what an operator types straight after seeing the prompt is neither shown nor thrown away.
Result<std::string> readLineNoEcho(const std::function<void()>& prompt = {});

// Whether standard input is a console (a terminal) that readLineNoEcho can read from, rather
// than a file, a pipe or nothing.
bool stdinIsConsole();

}  // namespace ivra::platform
