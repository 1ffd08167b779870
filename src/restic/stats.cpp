#include "restic/stats.h"

#include <cmath>

namespace ivra::restic {

json::Value toJSON(const Stats& s) {
  json::Value v = json::Value::object();
  v["files_new"] = s.FilesNew;
  v["files_changed"] = s.FilesChanged;
  v["bytes_added"] = s.BytesAdded;
  v["snapshot_id"] = s.SnapshotID;
  // The JSON writer would print a whole double as 2.0; a whole number of seconds goes out as an
  // integer instead, within the range where a double holds integers exactly.
  constexpr double kExact = 9007199254740992.0;  // 2^53
  if (std::isfinite(s.Duration) && std::trunc(s.Duration) == s.Duration &&
      std::fabs(s.Duration) <= kExact) {
    v["duration"] = static_cast<std::int64_t>(s.Duration);
  } else {
    v["duration"] = s.Duration;
  }
  return v;
}

}  // namespace ivra::restic
