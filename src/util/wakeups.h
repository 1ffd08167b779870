// Word that the loops should look again soon (the machine resumed from sleep, its network
// changed), handed to them through the contexts they already wait on: a loop waits on a context
// armed here, which ends early at a wake-up, so a loop waiting out a backoff wakes without a
// second timer.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "util/context.h"

namespace ivra {

class Wakeups {
 public:
  // One per waiting loop; used by that loop's thread alone.
  class Waiter {
   public:
    // A child of `ctx` that ends with it, or at the next wake-up; at once when a wake-up came
    // since the last woken() that said so.
    Context arm(const Context& ctx);
    // Whether a wake-up came since the last call; clears it.
    bool woken();

   private:
    friend class Wakeups;
    void notify();

    std::mutex mu_;
    bool pending_ = false;
    std::optional<Context> armed_;
  };

  std::shared_ptr<Waiter> waiter();
  // Wakes every waiter. Safe from any thread.
  void notify();

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<Waiter>> waiters_;
};

}  // namespace ivra
