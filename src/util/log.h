// The process log: whole lines, each prefixed with the UTC date and time, written to standard
// error and, once a file is attached, appended to it. Lines from different threads never mix.
// The message of every line is escaped (util/printable.h), so that no text it carries, a
// server's or a file's, can split it, forge another line or steer a terminal. A write that fails
// (a standard error whose reader has gone, a full disk) is dropped; logging never stops the
// agent.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace ivra::log {

// The size an attached file may reach before it is renewed.
inline constexpr std::uint64_t kRotateBytes = std::uint64_t{10} << 20;

// A file for the log and the number of bytes it already holds.
struct File {
  std::FILE* file = nullptr;
  std::uint64_t size = 0;
};

// How an attached file is kept bounded: once a line takes it to `maxBytes` or more, the log closes
// it and calls `renew` (under the log's lock, so no line is written meanwhile), which moves it
// aside and opens a fresh one. A renewed file that is still as big (it could not be moved) is
// tried again only after another `maxBytes`; a renewal without a file leaves the log to standard
// error alone.
struct Rotation {
  std::uint64_t maxBytes = kRotateBytes;
  std::function<File()> renew;
};

// Appends every later line to `file` as well, which the log now owns (an earlier one is closed).
void attachFile(std::FILE* file);
// The same, with the file renewed as `rotation` says.
void attachFile(File file, Rotation rotation);

// Detaches and closes the file, if any; later lines go to standard error alone.
void closeFile();

// How much a line matters to whoever watches the agent. It decides only the journal priority
// prefix of the standard error copy (when that is switched on); agent.log never shows it.
enum class Severity { kError, kWarning, kInfo };

// Writes one line: "YYYY/MM/DD HH:MM:SS message", a line feed added unless present. The message
// is escaped (a line feed at its end is the line's own and stays).
void line(std::string_view message, Severity severity = Severity::kInfo);

template <typename... Args>
void printf(fmt::format_string<Args...> format, Args&&... args) {
  line(fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void warnf(fmt::format_string<Args...> format, Args&&... args) {
  line(fmt::format(format, std::forward<Args>(args)...), Severity::kWarning);
}
template <typename... Args>
void errorf(fmt::format_string<Args...> format, Args&&... args) {
  line(fmt::format(format, std::forward<Args>(args)...), Severity::kError);
}

// With prefixes on, each standard error line starts with the journal's priority ("<3>" errors,
// "<4>" warnings, "<6>" the rest), which journald takes off and keeps as the entry's priority.
// Meant for a standard error that is the journal's stream; off by default.
void setPriorityPrefixes(bool on);

// For tests: lines are also handed to this sink (empty function to stop).
void setSink(std::function<void(const std::string&)> sink);

}  // namespace ivra::log
