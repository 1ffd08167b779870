/*
 * Builds the one-line progress text of a running job: progressText passes the raw figures to three
 * stateless formatters and joins their results.
 */
#include "agent/job_progress.h"

#include <fmt/format.h>

#include <cmath>

namespace ivra::agent {

// The unit follows from scale alone, so done and total share one. With scale 1536 the loop runs
// once, and 512 bytes read "0.5 KiB".
std::string bytesText(std::int64_t bytes, std::int64_t scale) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  int unit = 0;
  double divisor = 1;
  for (double s = static_cast<double>(scale); s >= 1024 && unit < 6; s /= 1024) {
    ++unit;
    divisor *= 1024;
  }
  if (unit == 0) return fmt::format("{} B", bytes);
  return fmt::format("{:.1f} {}", static_cast<double>(bytes) / divisor, kUnits[unit]);
}

std::string countText(std::int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // In 31412 the blank falls at i = 2, where three digits are left.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ' ';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

std::string durationText(std::int64_t s) {
  if (s < 60) return fmt::format("{} s", std::max<std::int64_t>(s, 0));
  // Remainders are dropped: 11400 s gives 190 min and 3 h, shown as "3 h 10 min".
  const std::int64_t min = s / 60, h = min / 60, d = h / 24;
  if (h == 0) return fmt::format("{} min", min);
  if (d == 0) {
    return min % 60 == 0 ? fmt::format("{} h", h) : fmt::format("{} h {} min", h, min % 60);
  }
  return h % 24 == 0 ? fmt::format("{} d", d) : fmt::format("{} d {} h", d, h % 24);
}

// The 1e-9 makes up for binary fractions: 0.29 * 100 lands just below 29 and would floor to 28.
std::string progressText(const RunningJob& job) {
  std::string head = job.jobID.empty() ? job.kind : fmt::format("{} ({})", job.kind, job.jobID);
  if (!job.progress) return head + ": starting";
  const restic::Progress& p = *job.progress;
  // Rounded down: 100 % only once restic says it is done.
  std::string text =
      fmt::format("{}: {} %, {} of {}, {} of {} files", head,
                  static_cast<int>(std::floor(p.percentDone * 100 + 1e-9)),
                  bytesText(p.bytesDone, p.totalBytes), bytesText(p.totalBytes, p.totalBytes),
                  countText(p.filesDone), countText(p.totalFiles));
  if (p.secondsRemaining) text += fmt::format(", about {} left", durationText(*p.secondsRemaining));
  return text;
}

}  // namespace ivra::agent
