// Standard output of a child, split into lines for the caller's callback or kept whole; shared by
// the platform implementations of process launching.
#pragma once

#include <string>
#include <string_view>

#include "platform/process.h"

namespace ivra::platform::detail {

// A line longer than kMaxLine is dropped whole and counted in the outcome; what follows its end
// is read as usual. A last line without a line end is delivered by finish().
class LineSink {
 public:
  LineSink(const ProcessIO& io, ProcessOutcome& outcome) : io_(io), outcome_(outcome) {
    if (io_.onLine) line_.reserve(kLineBufferStart);
  }

  void feed(std::string_view data) {
    if (!io_.onLine) {
      outcome_.out.append(data);
      return;
    }
    while (!data.empty()) {
      auto nl = data.find('\n');
      std::string_view part = data.substr(0, nl);
      if (!dropping_) {
        if (line_.size() + part.size() > kMaxLine) {
          dropping_ = true;
          ++outcome_.droppedLines;
          line_.clear();
        } else {
          line_.append(part);
        }
      }
      if (nl == std::string_view::npos) return;
      if (!dropping_) io_.onLine(line_);
      line_.clear();
      dropping_ = false;
      data.remove_prefix(nl + 1);
    }
  }

  void finish() {
    if (io_.onLine && !dropping_ && !line_.empty()) io_.onLine(line_);
    line_.clear();
  }

 private:
  const ProcessIO& io_;
  ProcessOutcome& outcome_;
  std::string line_;
  bool dropping_ = false;
};

}  // namespace ivra::platform::detail
