// Small helpers shared by the interactive commands: flags, yes-words, defaults, questions.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ivra::cli {

// Flag name to value. A name that is absent reads as "" through get(), which every caller
// treats exactly like a flag that was not given.
class Flags {
 public:
  std::string get(const std::string& name) const;
  void set(std::string name, std::string value) { values_[std::move(name)] = std::move(value); }
  const std::map<std::string, std::string>& all() const { return values_; }

 private:
  std::map<std::string, std::string> values_;
};

// Reads --name=value, --name value (a next argument not starting with "--") and --name ("true").
// Arguments not starting with "--" are skipped; a later name wins.
Flags parseFlags(const std::vector<std::string>& args);
// The same, keeping the arguments it skipped (positional words, single-dash words) in `strays`,
// in the order they came, for a caller that refuses them.
Flags parseFlags(const std::vector<std::string>& args, std::vector<std::string>& strays);

// Removes leading and trailing Unicode white space.
std::string trimSpace(std::string_view s);

// True for exactly "1", "y", "on", "yes" and "true" after trimming and lower-casing.
bool truthy(std::string_view s);
// True for exactly "0", "n", "off", "no" and "false" after trimming and lower-casing.
bool falsy(std::string_view s);

// Whether a confirmation was answered with the single letter y (typed as y or Y).
bool answeredYes(std::string_view answer);

// The first entry that is not blank, trimmed; "" when there is none.
std::string firstNonEmpty(const std::vector<std::string>& values);

// The longest line (an answer, or the password read from standard input) taken from standard
// input: an answer is a few words, and input without end (/dev/zero) must not fill the memory.
inline constexpr std::size_t kMaxInputLine = std::size_t{64} << 10;

// One buffered reader over standard input per command, shared by all of its questions.
class ConsoleReader {
 public:
  explicit ConsoleReader(std::istream& in);
  // One line up to and including the line feed; false at end of input, on a read failure and
  // when no line feed came within kMaxInputLine bytes (whatever was read stays in `line`).
  bool readLine(std::string& line);
  // Why the last readLine returned false: the input ended (or failed) with nothing read on that
  // line, or the line went on beyond kMaxInputLine.
  bool endedEmpty() const { return endedEmpty_; }
  bool overlong() const { return overlong_; }

 private:
  std::istream& in_;
  bool endedEmpty_ = false;
  bool overlong_ = false;
};

// Prints the label (no line end, flushed at once), reads one line and returns it trimmed.
// End of input is not an error: whatever was read, possibly nothing, is returned.
std::string prompt(ConsoleReader& reader, std::string_view label, std::ostream& out);

}  // namespace ivra::cli
