// How far a running restic has come, as its status lines tell it.
#pragma once

#include <cstdint>
#include <optional>

namespace ivra::restic {

// How far a backup has come, from one of restic's status lines. The totals only grow while
// restic still scans, so each is held at least at what is done already.
struct Progress {
  double percentDone = 0;  // 0 to 1
  std::int64_t totalFiles = 0, filesDone = 0;
  std::int64_t totalBytes = 0, bytesDone = 0;
  std::optional<std::int64_t> secondsRemaining;  // restic leaves it out until it can tell

  bool operator==(const Progress&) const = default;
};

}  // namespace ivra::restic
