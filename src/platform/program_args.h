// The program's own command line and console text, as UTF-8 on every platform.
#pragma once

#include <string>
#include <vector>

namespace ivra::platform {

// The arguments after the program's name, as UTF-8. Windows: split from the UTF-16 command line,
// since `argv` carries them in the ANSI code page, which cannot hold every character of a
// password or a path. Elsewhere: argv as it is.
std::vector<std::string> programArgs(int argc, char** argv);

// Lets the console show UTF-8 text as such (Windows: the console's output code page; the
// ellipsis of the progress lines would otherwise appear as three odd characters). Nothing to do
// elsewhere.
void useUtf8Console();

}  // namespace ivra::platform
