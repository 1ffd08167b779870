// The process log: whole lines, each prefixed with the UTC date and time, written to standard
// error and, once a file is attached, appended to it. Lines from different threads never mix.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace ivra::log {

// Appends every later line to the file at `path` (created 0644 when missing). Returns false,
// silently, when it cannot be opened; lines then go to standard error alone.
bool openFile(const std::string& path);

// Writes one line: "YYYY/MM/DD HH:MM:SS message", a line feed added unless present.
void line(std::string_view message);

template <typename... Args>
void printf(fmt::format_string<Args...> format, Args&&... args) {
  line(fmt::format(format, std::forward<Args>(args)...));
}

// For tests: lines are also handed to this sink (empty function to stop).
void setSink(std::function<void(const std::string&)> sink);

}  // namespace ivra::log
