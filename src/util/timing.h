// The product's intervals, gathered so the runtime can be driven with milliseconds in tests.
#pragma once

#include <chrono>

namespace ivra {

struct Timing {
  std::chrono::milliseconds commandPoll{std::chrono::seconds(5)};
  std::chrono::milliseconds schedulePass{std::chrono::seconds(60)};
  std::chrono::milliseconds keepalive{std::chrono::seconds(10)};
  std::chrono::milliseconds continuousGap{std::chrono::minutes(15)};
  std::chrono::milliseconds requestLimit{std::chrono::seconds(30)};   // write-server requests
  std::chrono::milliseconds identityLimit{std::chrono::seconds(15)};  // identity fetch
  std::chrono::milliseconds enrollLimit{std::chrono::seconds(60)};    // pinned enrollment
  std::chrono::milliseconds leaveDeadline{std::chrono::seconds(20)};  // deregistration
  // At most one "command poll failed" line per this interval while the write-server is away.
  std::chrono::milliseconds pollFailureLine{std::chrono::seconds(60)};
  // A job cut short by a stop still reports its end, within this fresh limit of its own.
  std::chrono::milliseconds endReportGrace{std::chrono::seconds(10)};
  // Under the service manager a start-up that failed for a passing reason is tried again after
  // startRetryFirst, the wait doubling up to startRetryMax.
  std::chrono::milliseconds startRetryFirst{std::chrono::seconds(10)};
  std::chrono::milliseconds startRetryMax{std::chrono::minutes(5)};
};

}  // namespace ivra
