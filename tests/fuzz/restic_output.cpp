// restic's output as the agent reads it: the standard output of a backup split into lines (at
// whatever points the pipe delivers it, with lines beyond the 8 MiB cap dropped), each line
// looked at for a summary, and the last lines of an error output.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "platform/line_sink.h"
#include "restic/provision.h"
#include "restic/runner.h"
#include "util/json.h"

namespace ivra {
namespace {

// Long runs without a line end pass the cap without a long input; they are rare, since each
// costs megabytes of copying.
constexpr std::size_t kLongestRun = 3u << 20;
constexpr std::size_t kMostOutput = platform::kMaxLine + (4u << 20);

void checkStats(const restic::Stats& s) {
  // The end report must carry every member, with a number for each count and the duration.
  auto back = json::decodeWhole(json::encode(restic::toJSON(s)));
  FUZZ_CHECK(back.ok());
  for (const char* key : {"files_new", "files_changed", "bytes_added", "duration"}) {
    FUZZ_CHECK(back->contains(key) && (*back)[key].is_number());
  }
  FUZZ_CHECK((*back)["snapshot_id"] == s.SnapshotID);
}

// The tail kept of `all`: its end, at most kOutputTail bytes, all of it when it fits; shorter than
// the bound only when it starts at a line start, and cut inside a line only when no line starts in
// the last kOutputTail bytes.
void checkTail(const std::string& tail, std::string_view all) {
  FUZZ_CHECK(all.ends_with(tail));
  FUZZ_CHECK(tail.size() <= platform::kOutputTail);
  if (all.size() <= platform::kOutputTail) {
    FUZZ_CHECK(tail == all);
    return;
  }
  const bool atLineStart = all[all.size() - tail.size() - 1] == '\n';
  if (!atLineStart) {
    FUZZ_CHECK(tail.size() == platform::kOutputTail);
    const auto nl = tail.find('\n');
    FUZZ_CHECK(nl == std::string::npos || nl + 1 == tail.size());
  }
}

void splitLines(FuzzedDataProvider& in) {
  static const std::string run(kLongestRun, 'x');
  // The pieces as the pipe delivers them, and the whole text they make.
  std::vector<std::string> chunks;
  std::string all;
  while (in.remaining_bytes() > 0 && all.size() < kMostOutput) {
    if (in.ConsumeIntegral<std::uint8_t>() < 8) {
      chunks.push_back(run.substr(0, in.ConsumeIntegralInRange<std::size_t>(0, kLongestRun)));
    } else {
      chunks.push_back(in.ConsumeRandomLengthString(512));
    }
    all += chunks.back();
  }

  // Every line end ends a line; a line longer than the cap is dropped and counted, and a last
  // line without an end is delivered when it holds anything.
  std::vector<std::string_view> want;
  std::size_t dropped = 0;
  std::string_view rest = all;
  for (;;) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.size() > platform::kMaxLine) {
      ++dropped;
    } else if (nl != std::string_view::npos || !line.empty()) {
      want.push_back(line);
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }

  std::size_t delivered = 0;
  platform::ProcessIO io;
  io.onLine = [&](std::string_view line) {
    FUZZ_CHECK(delivered < want.size() && line == want[delivered]);
    ++delivered;
    if (auto stats = restic::summaryFromLine(line)) checkStats(*stats);
  };
  const platform::ProcessIO noCallback;  // standard output kept as a bounded tail
  platform::ProcessOutcome outcome;
  platform::ProcessOutcome kept;
  {
    platform::detail::LineSink sink(io, outcome);
    platform::detail::LineSink whole(noCallback, kept);
    for (const auto& chunk : chunks) {
      sink.feed(chunk);
      whole.feed(chunk);
      whole.feedErr(chunk);
    }
    sink.finish();
    whole.finish();
  }
  FUZZ_CHECK(delivered == want.size());
  FUZZ_CHECK(outcome.droppedLines == dropped);
  FUZZ_CHECK(outcome.out.empty());
  checkTail(kept.out, all);
  FUZZ_CHECK(kept.err == kept.out);
}

// Digits as a number no greater than INT64_MAX; -1 when there are none or more than that.
long double decimal(std::string_view digits) {
  if (digits.empty()) return -1;
  long double v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v > 9223372036854775807.0L ? -1 : v;
}

// `restic version` output is new enough exactly when its second word starts with
// [sign]major.minor (each fitting a 64-bit number) and that is 0.11 or later.
void checkVersion(const std::string& text) {
  std::istringstream words(text);
  std::string first, second;
  bool want = false;
  if (words >> first >> second) {
    std::string_view v = second;
    const bool negative = v.starts_with('-');
    if (v.starts_with('-') || v.starts_with('+')) v.remove_prefix(1);
    auto digits = [&v] {
      std::size_t n = 0;
      while (n < v.size() && v[n] >= '0' && v[n] <= '9') ++n;
      auto d = v.substr(0, n);
      v.remove_prefix(n);
      return d;
    };
    const long double major = decimal(digits());
    if (major >= 0 && v.starts_with('.')) {
      v.remove_prefix(1);
      const long double minor = decimal(digits());
      want = minor >= 0 && ((major > 0 && !negative) || (major == 0 && minor >= 11));
    }
  }
  FUZZ_CHECK(restic::detail::versionTextOK(text) == want);
}

// What restic wrote to standard error, as the last lines of an error, and as the output of
// `restic version`.
void errorText(FuzzedDataProvider& in) {
  const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 4);
  const std::string text = in.ConsumeRemainingBytesAsString();
  checkVersion(text);
  const std::string out = restic::lastLines(text, n);
  FUZZ_CHECK(out.find('\n') == std::string::npos);
  FUZZ_CHECK(out.size() <= text.size());
  if (n == 0) FUZZ_CHECK(out.empty());
  // A single line (once trimmed) comes back as it is.
  constexpr std::string_view kWhite = " \t\n\r\v\f";
  auto first = text.find_first_not_of(kWhite);
  if (n > 0 && first != std::string::npos) {
    std::string trimmed = text.substr(first, text.find_last_not_of(kWhite) - first + 1);
    if (trimmed.find('\n') == std::string::npos) FUZZ_CHECK(out == trimmed);
  }
}

}  // namespace
}  // namespace ivra

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    ivra::errorText(in);
  } else {
    ivra::splitLines(in);
  }
  return 0;
}
