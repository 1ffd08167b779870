// Text from outside the agent (a server's reply, a file, an address typed by the administrator)
// made safe to show on a terminal or to write into a log line: whatever it holds, it comes out as
// visible characters on one line, so it can neither steer the terminal (cursor moves, erased
// lines, colours) nor start a line of its own that passes for the agent's.
#pragma once

#include <string>
#include <string_view>

namespace ivra {

// The text with every character that would not show as itself escaped:
//   \a \b \t \n \v \f \r   for those controls,
//   \xNN                   for the other C0 controls, DEL and every byte that is no part of
//                          well-formed UTF-8,
//   \uNNNN, \UNNNNNNNN     for the C1 controls and the other characters that do not print: spaces
//                          other than the blank, the line and paragraph separators, format
//                          characters (among them the bidirectional overrides), private use and
//                          noncharacters.
// Everything else stays as it is: letters, marks and symbols of any script (é, …, —), and the
// backslash, so that Windows paths read naturally and printable(printable(s)) == printable(s).
std::string printable(std::string_view s);

// The same in double quotes, with the quote and the backslash escaped as well (\" and \\), so that
// the text can be read back exactly: for a name that must be told apart from what surrounds it.
std::string quoteText(std::string_view s);

}  // namespace ivra
