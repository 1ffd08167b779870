// The write-server's job commands (run-now, estimate, restore) on their way to the one worker
// that carries them out, one at a time in the order they were listed, while the command loop
// goes on polling and answers listdir itself. The queue also knows which command ids the agent
// holds (waiting, running or being answered) and which it reported lately, so a command listed
// again is not carried out twice.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/params.h"
#include "util/context.h"

namespace ivra::agent {

struct QueuedCommand {
  std::string id, name;
  Params params;
};

class CommandQueue {
 public:
  using Clock = std::chrono::steady_clock;
  // How many job commands may wait behind the running one.
  static constexpr std::size_t kMaxWaiting = 8;
  // How long a reported id is remembered: a listing the write-server made before our report
  // reached it still holds the command.
  static constexpr Clock::duration kRememberReported = std::chrono::minutes(10);

  explicit CommandQueue(std::size_t maxWaiting = kMaxWaiting,
                        Clock::duration remember = kRememberReported,
                        std::function<Clock::time_point()> now = Clock::now);

  // Takes hold of a listed command: false when the id is held already or was reported within
  // the remembered time, and the command is then left alone.
  bool claim(const std::string& id);

  // Puts a claimed command behind the others; false when kMaxWaiting wait already (the caller
  // answers it at once).
  bool push(QueuedCommand command);

  // The next command for the worker, once there is one; nothing once ctx has ended, even with
  // commands still waiting (those are for takeWaiting).
  std::optional<QueuedCommand> next(const Context& ctx);

  // Empties the queue, for a stop: the commands that waited, in order.
  std::vector<QueuedCommand> takeWaiting();

  // The command's report has gone out: the id is let go, and remembered for kRememberReported
  // when the write-server took the report (one that did not arrive leaves the command to be
  // handled again when it is listed again).
  void reported(const std::string& id, bool delivered);

  std::size_t waiting() const;

 private:
  void forgetOldLocked(Clock::time_point now);

  const std::size_t maxWaiting_;
  const Clock::duration remember_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<QueuedCommand> waiting_;
  std::set<std::string> held_;
  std::map<std::string, Clock::time_point> reported_;  // id -> when it was reported
};

}  // namespace ivra::agent
