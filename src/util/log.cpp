#include "util/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <fmt/chrono.h>

namespace ivra::log {
namespace {

struct Logger {
  std::mutex mu;
  std::FILE* file = nullptr;
  std::function<void(const std::string&)> sink;
};

Logger& logger() {
  static Logger* l = new Logger();  // lives until exit, so logging from any thread stays safe
  return *l;
}

std::string stamp() {
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  return fmt::format("{:%Y/%m/%d %H:%M:%S} ", fmt::gmtime(now));
}

}  // namespace

void attachFile(std::FILE* file) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  if (l.file != nullptr) std::fclose(l.file);
  l.file = file;
}

void closeFile() { attachFile(nullptr); }

void line(std::string_view message) {
  std::string text = stamp();
  text += message;
  if (text.empty() || text.back() != '\n') text += '\n';
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  if (l.file != nullptr) {
    std::fwrite(text.data(), 1, text.size(), l.file);
    std::fflush(l.file);
  }
  if (l.sink) l.sink(text);
}

void setSink(std::function<void(const std::string&)> sink) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  l.sink = std::move(sink);
}

}  // namespace ivra::log
