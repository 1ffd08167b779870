// What one backup or dry run of restic achieved, as the write-server receives it at a job's end.
#pragma once

#include <cstdint>
#include <string>

#include "util/json.h"

namespace ivra::restic {

// All zero with an empty SnapshotID: no summary was read.
struct Stats {
  std::int64_t FilesNew = 0;
  std::int64_t FilesChanged = 0;
  std::int64_t BytesAdded = 0;
  std::string SnapshotID;
  double Duration = 0;  // seconds, with fraction

  bool operator==(const Stats&) const = default;
};

// The record in field order under the keys files_new, files_changed, bytes_added, snapshot_id,
// duration. A whole number of seconds is written without a fraction ("duration":0, never 0.0),
// the shortest form a reader of JSON numbers expects.
json::Value toJSON(const Stats& s);

}  // namespace ivra::restic
