// The process log: whole lines, each prefixed with the UTC date and time, written to standard
// error and, once a file is attached, appended to it. Lines from different threads never mix.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace ivra::log {

// Appends every later line to `file` as well, which the log now owns (an earlier one is closed).
void attachFile(std::FILE* file);

// Detaches and closes the file, if any; later lines go to standard error alone.
void closeFile();

// Writes one line: "YYYY/MM/DD HH:MM:SS message", a line feed added unless present.
void line(std::string_view message);

template <typename... Args>
void printf(fmt::format_string<Args...> format, Args&&... args) {
  line(fmt::format(format, std::forward<Args>(args)...));
}

// For tests: lines are also handed to this sink (empty function to stop).
void setSink(std::function<void(const std::string&)> sink);

}  // namespace ivra::log
