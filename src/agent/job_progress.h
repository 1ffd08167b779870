// The running job's progress as a person reads it, for `health`.
#pragma once

#include <cstdint>
#include <string>

#include "agent/status_record.h"

namespace ivra::agent {

// "day (job-7): 42 %, 120.3 GiB of 285.0 GiB, 31 412 of 80 000 files, about 3 h 10 min left";
// without the time left while restic cannot tell it, and "day (job-7): starting" before its
// first status line.
std::string progressText(const RunningJob& job);

// 285.0 GiB: bytes in the unit the larger number `scale` calls for, one decimal.
std::string bytesText(std::int64_t bytes, std::int64_t scale);
// 31 412: thousands apart by blanks.
std::string countText(std::int64_t n);
// "3 h 10 min", "12 min", "40 s", "2 d 5 h".
std::string durationText(std::int64_t seconds);

}  // namespace ivra::agent
