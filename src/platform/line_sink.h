// What a child writes, turned into what ProcessOutcome promises: standard output split into lines
// for the caller's callback or kept as a bounded tail, standard error kept as a bounded tail.
// Shared by the platform implementations of process launching.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace ivra::platform::detail {

// Keeps the last kOutputTail bytes of what is appended to `text`, starting at a line start when
// one falls inside them (a single line longer than the bound is kept as its last bytes).
class Tail {
 public:
  explicit Tail(std::string& text) : text_(text) {}

  void append(std::string_view data) {
    text_.append(data);
    // Cutting only once twice the bound is held keeps the cost per byte constant.
    if (text_.size() >= 2 * kOutputTail) cut();
  }

  void finish() {
    if (text_.size() > kOutputTail) cut();
  }

 private:
  void cut() {
    std::size_t start = text_.size() - kOutputTail;
    if (text_[start - 1] != '\n') {
      auto nl = text_.find('\n', start);
      if (nl != std::string::npos && nl + 1 < text_.size()) start = nl + 1;
    }
    text_.erase(0, start);
  }

  std::string& text_;
};

// Splits a stream into lines for a callback. A line longer than kMaxLine is dropped whole and
// counted; what follows its end is read as usual. A last line without a line end is delivered by
// finish().
class LineSplitter {
 public:
  LineSplitter(const std::function<void(std::string_view)>& put, std::size_t& dropped)
      : put_(put), dropped_(dropped) {
    if (put_) line_.reserve(kLineBufferStart);
  }

  void feed(std::string_view data) {
    while (!data.empty()) {
      auto nl = data.find('\n');
      std::string_view part = data.substr(0, nl);
      if (!dropping_) {
        if (line_.size() + part.size() > kMaxLine) {
          dropping_ = true;
          ++dropped_;
          line_.clear();
        } else {
          line_.append(part);
        }
      }
      if (nl == std::string_view::npos) return;
      if (!dropping_) put_(line_);
      line_.clear();
      dropping_ = false;
      data.remove_prefix(nl + 1);
    }
  }

  void finish() {
    if (!dropping_ && !line_.empty()) put_(line_);
    line_.clear();
  }

 private:
  const std::function<void(std::string_view)>& put_;
  std::size_t& dropped_;
  std::string line_;
  bool dropping_ = false;
};

// Standard output to the line callback (or its tail), standard error to its tail and, when asked
// for, its own line callback.
class LineSink {
 public:
  LineSink(const ProcessIO& io, ProcessOutcome& outcome)
      : io_(io),
        outcome_(outcome),
        outTail_(outcome.out),
        errTail_(outcome.err),
        outLines_(io.onLine, outcome.droppedLines),
        errLines_(io.onErrLine, errDropped_) {}

  void feedErr(std::string_view data) {
    errTail_.append(data);
    if (io_.onErrLine) errLines_.feed(data);
  }

  void feed(std::string_view data) {
    if (!io_.onLine) {
      outTail_.append(data);
      return;
    }
    outLines_.feed(data);
  }

  void finish() {
    if (io_.onLine) outLines_.finish();
    if (io_.onErrLine) errLines_.finish();
    outTail_.finish();
    errTail_.finish();
  }

  // finish() for a child that ended by itself, with its exit code (or -1 and the signal that
  // ended it).
  ProcessOutcome finishExited(int exitCode, int signal = 0) {
    finish();
    outcome_.exitCode = exitCode;
    outcome_.signal = signal;
    return std::move(outcome_);
  }

  // finish() for a child ended because its context did: the outcome says so, with exit code 1.
  ProcessOutcome finishCanceled() {
    finish();
    outcome_.canceled = true;
    outcome_.exitCode = 1;
    return std::move(outcome_);
  }

 private:
  const ProcessIO& io_;
  ProcessOutcome& outcome_;
  Tail outTail_;
  Tail errTail_;
  std::size_t errDropped_ = 0;  // overlong error lines are only missing from the callback
  LineSplitter outLines_;
  LineSplitter errLines_;
};

}  // namespace ivra::platform::detail
