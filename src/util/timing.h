// The product's intervals, gathered so the runtime can be driven with milliseconds in tests.
#pragma once

#include <chrono>

namespace ivra {

struct Timing {
  std::chrono::milliseconds commandPoll{std::chrono::seconds(5)};
  std::chrono::milliseconds schedulePass{std::chrono::seconds(60)};
  // While the write-server is away or busy a loop waits longer after each failed try, up to its
  // cap: a command from the server then waits at most five minutes once it is back, and a
  // schedule pass a quarter of an hour, no more than one continuous gap.
  std::chrono::milliseconds commandPollMax{std::chrono::minutes(5)};
  std::chrono::milliseconds schedulePassMax{std::chrono::minutes(15)};
  // A scheduled kind whose job failed waits kindRetryFirst before its next try, twice as long
  // after each further failure, at most kindRetryMax.
  std::chrono::milliseconds kindRetryFirst{std::chrono::minutes(1)};
  std::chrono::milliseconds kindRetryMax{std::chrono::hours(1)};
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
  // While a job runs, its progress rewrites the status record and the metrics at most this often.
  std::chrono::milliseconds progressWrite{std::chrono::seconds(10)};
  // Under the service manager a start-up that failed for a passing reason is tried again after
  // startRetryFirst, the wait doubling up to startRetryMax.
  std::chrono::milliseconds startRetryFirst{std::chrono::seconds(10)};
  std::chrono::milliseconds startRetryMax{std::chrono::minutes(5)};
  // After a resume from sleep or a network change, the next command poll comes at a random
  // moment in [wakePollMin, wakePollMax], the next schedule pass in [wakePassMin, wakePassMax]:
  // soon, whatever backoff was under way, and spread over a fleet that wakes at one moment.
  std::chrono::milliseconds wakePollMin{std::chrono::seconds(2)};
  std::chrono::milliseconds wakePollMax{std::chrono::seconds(15)};
  std::chrono::milliseconds wakePassMin{std::chrono::seconds(30)};
  std::chrono::milliseconds wakePassMax{std::chrono::seconds(90)};
};

}  // namespace ivra
