#include "util/log.h"

#include <fmt/chrono.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "util/printable.h"

namespace ivra::log {
namespace {

struct Logger {
  std::mutex mu;
  File file;
  Rotation rotation;
  std::uint64_t renewAt = 0;  // the size at which the file is next renewed (with rotation.renew)
  std::function<void(const std::string&)> sink;
  bool priorityPrefixes = false;
};

Logger& logger() {
  static Logger* l = new Logger();  // lives until exit, so logging from any thread stays safe
  return *l;
}

std::string stamp() {
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  return fmt::format("{:%Y/%m/%d %H:%M:%S} ", fmt::gmtime(now));
}

// Writes the text and flushes; returns the bytes written. A failure is dropped and the stream's
// error mark cleared, so that the next line is tried afresh.
std::size_t put(std::FILE* f, const std::string& text) {
  std::size_t n = std::fwrite(text.data(), 1, text.size(), f);
  if (std::fflush(f) != 0 || n != text.size()) std::clearerr(f);
  return n;
}

// Called with the lock held.
void attachLocked(Logger& l, File file, Rotation rotation) {
  if (l.file.file != nullptr) std::fclose(l.file.file);
  l.file = file;
  l.rotation = std::move(rotation);
  l.renewAt = l.rotation.maxBytes;
}

// Called with the lock held, after a line went to the file.
void renewIfFull(Logger& l) {
  if (!l.rotation.renew || l.file.file == nullptr || l.file.size < l.renewAt) return;
  std::fclose(l.file.file);  // closed first: Windows renames no file that is open
  l.file = l.rotation.renew();
  // A file that could not be moved aside is tried again only after another maxBytes, not at
  // every line.
  l.renewAt =
      l.file.size < l.rotation.maxBytes ? l.rotation.maxBytes : l.file.size + l.rotation.maxBytes;
}

const char* priorityPrefix(Severity severity) {
  switch (severity) {
    case Severity::kError:
      return "<3>";
    case Severity::kWarning:
      return "<4>";
    case Severity::kInfo:
      break;
  }
  return "<6>";
}

}  // namespace

void attachFile(std::FILE* file) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  attachLocked(l, File{file, 0}, Rotation{});
}

void attachFile(File file, Rotation rotation) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  attachLocked(l, file, std::move(rotation));
}

void closeFile() { attachFile(nullptr); }

void line(std::string_view message, Severity severity) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string text = stamp();
  text += printable(message);
  text += '\n';
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  put(stderr, l.priorityPrefixes ? priorityPrefix(severity) + text : text);
  if (l.file.file != nullptr) {
    l.file.size += put(l.file.file, text);
    renewIfFull(l);
  }
  if (l.sink) l.sink(text);
}

void setPriorityPrefixes(bool on) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  l.priorityPrefixes = on;
}

void setSink(std::function<void(const std::string&)> sink) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  l.sink = std::move(sink);
}

}  // namespace ivra::log
