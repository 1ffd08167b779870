#include "agent/command_queue.h"

namespace ivra::agent {

CommandQueue::CommandQueue(std::size_t maxWaiting, Clock::duration remember,
                           std::function<Clock::time_point()> now)
    : maxWaiting_(maxWaiting), remember_(remember), now_(std::move(now)) {}

void CommandQueue::forgetOldLocked(Clock::time_point now) {
  for (auto it = reported_.begin(); it != reported_.end();) {
    it = now - it->second >= remember_ ? reported_.erase(it) : std::next(it);
  }
}

bool CommandQueue::claim(const std::string& id) {
  std::lock_guard lock(mu_);
  forgetOldLocked(now_());
  if (held_.count(id) != 0 || reported_.count(id) != 0) return false;
  held_.insert(id);
  return true;
}

bool CommandQueue::push(QueuedCommand command) {
  {
    std::lock_guard lock(mu_);
    if (waiting_.size() >= maxWaiting_) return false;
    waiting_.push_back(std::move(command));
  }
  cv_.notify_all();
  return true;
}

std::optional<QueuedCommand> CommandQueue::next(const Context& ctx) {
  // The wake-up on a stop (a deadline alone is met by the timed wait below). Made before the lock
  // is taken and dropped after it is let go: it takes the lock itself, so that its notice cannot
  // fall between the look at ctx and the wait.
  Context::OnCancel wake(ctx, [this] {
    { std::lock_guard inner(mu_); }
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    if (ctx.done()) return std::nullopt;
    if (!waiting_.empty()) {
      QueuedCommand c = std::move(waiting_.front());
      waiting_.pop_front();
      return c;
    }
    if (auto deadline = ctx.deadline()) {
      cv_.wait_until(lock, *deadline);
    } else {
      cv_.wait(lock);
    }
  }
}

std::vector<QueuedCommand> CommandQueue::takeWaiting() {
  std::lock_guard lock(mu_);
  std::vector<QueuedCommand> out(std::make_move_iterator(waiting_.begin()),
                                 std::make_move_iterator(waiting_.end()));
  waiting_.clear();
  return out;
}

void CommandQueue::reported(const std::string& id, bool delivered) {
  std::lock_guard lock(mu_);
  held_.erase(id);
  if (delivered) reported_[id] = now_();
}

std::size_t CommandQueue::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

}  // namespace ivra::agent
