// The install command and the functions only it uses.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace ivra::cli {

struct HostPort {
  std::string host;  // an IPv6 literal without its brackets
  std::string port;  // "" when the URL names none
};
// The host and port of a URL with a scheme; nothing when it does not parse.
std::optional<HostPort> hostPortOf(const std::string& url);

// The local address this machine uses to reach the server ("" when it cannot tell).
std::string sourceIP(const std::string& serverURL);

// Splits at every comma, trims each piece and drops the empty ones.
std::vector<std::string> splitPaths(const std::string& text);

// The text in double quotes, with backslash escapes for quotes, backslashes and characters that
// do not print: \n and the like, \xNN for control bytes and bytes that are not UTF-8, \uNNNN or
// \UNNNNNNNN for other characters that do not print (C1 controls, spaces other than the blank,
// separators, format characters, private use).
std::string quoteText(std::string_view s);

// Prints the label, reads a line without echo, prints a line end; the line comes back trimmed.
Result<std::string> readSecret(const std::string& label, std::ostream& out);

}  // namespace ivra::cli
