// Windows has no argument vector: a child receives one command line and its runtime splits it
// again. These pure functions build that line so that the split gives back every argument
// unchanged; they are compiled on every platform so the rules are tested everywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ivra::platform {

// One argument as it must appear on a command line so that the Microsoft C runtime (and
// CommandLineToArgvW, which agrees with it on every line this produces) reads it back exactly:
// left bare when it is non-empty and holds no blank, tab, line break or double quote; otherwise
// enclosed in double quotes, with each quote escaped by a backslash and the backslashes that
// precede a quote (or the closing quote) doubled. A NUL cannot be carried at all.
std::string quoteWindowsArg(std::string_view arg);

// The program as the first word of a command line. The runtime reads that word without any
// escapes (up to the next quote when it starts with one, else up to a blank), so it is only
// enclosed in quotes when it is empty or holds a blank or tab. A path never holds a quote.
std::string quoteWindowsProgram(std::string_view program);

// The program and each argument, quoted as above and joined by single blanks.
std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace ivra::platform
