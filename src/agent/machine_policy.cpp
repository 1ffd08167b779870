// The agent's side of the machine facts: keep-awake requests for jobs, deferral of scheduled
// kinds on battery or a metered link, and the loops' pace after a wake-up.
#include <absl/time/time.h>

#include "agent/agent.h"
#include "agent/deferral.h"
#include "util/log.h"

namespace ivra::agent {
namespace {

// The ledger keeps when a kind first fell due without running, until it succeeds, so a
// deferral's limit holds across restarts. Other versions keep the key and ignore it.
std::string deferredKey(const std::string& kind) { return "deferred-since:" + kind; }

}  // namespace

platform::KeepAwake Agent::keepAwake(const std::string& what) const {
  if (!machine || !cfg->policy.PreventSleep || keepAwakeUnavailable) return {};
  auto request = machine->keepAwake("ivra-agent: " + what);
  if (!request) {
    log::warnf("keep-awake request for {} failed, the job runs as before: {}", what,
               request.error().message());
    return {};
  }
  return std::move(*request);
}

std::unique_ptr<platform::WakeWatch> Agent::watchMachine() {
  if (!machine) return nullptr;
  return machine->watchWakes([this](platform::Wake wake) {
    if (wake == platform::Wake::kResume) {
      log::printf("resumed from sleep: the write-server is asked again within {} s",
                  std::chrono::duration_cast<std::chrono::seconds>(timing.wakePollMax).count());
    }
    wakeups.notify();
  });
}

bool Agent::waitForTick(const Context& ctx, Ticker& ticker, Wakeups::Waiter& waiter,
                        Backoff& backoff, RandomSource& random, std::chrono::milliseconds lo,
                        std::chrono::milliseconds hi) {
  for (;;) {
    const bool ticked = ticker.wait(waiter.arm(ctx));
    if (ctx.done()) return false;
    if (waiter.woken()) {
      backoff.succeeded();
      ticker.bringForward(uniformBetween(random, lo, hi));
      continue;
    }
    if (ticked) return true;
  }
}

bool Agent::startsNow(const std::string& kind) {
  if (!machine) return true;
  if (!ledger) ledger = loadLedger();
  const absl::Time t = now();
  const std::string key = deferredKey(kind);
  absl::Time since = t;
  if (auto it = ledger->dates.find(key); it != ledger->dates.end()) {
    std::string err;
    if (!absl::ParseTime(absl::RFC3339_full, it->second, &since, &err) || since > t) since = t;
  }
  const MachineFacts facts{machine->onBattery(), machine->metered()};
  const StartDecision d = mayStart(cfg->policy, facts, since, t);
  if (d.reason.empty()) {
    status->deferralEnded(kind, false);
    return true;
  }
  if (d.start) {
    status->deferralEnded(kind, true);
    return true;
  }
  if (ledger->dates.find(key) == ledger->dates.end()) {
    ledger->dates[key] = absl::FormatTime(absl::RFC3339_sec, since, absl::UTCTimeZone());
    ledgerUnsaved_ = true;
    saveLedger();
  }
  status->deferralBegan(kind, d.label, since, d.until);
  return false;
}

void Agent::deferralDone(const std::string& kind) {
  if (!ledger || ledger->dates.erase(deferredKey(kind)) == 0) return;
  ledgerUnsaved_ = true;
  saveLedger();
}

}  // namespace ivra::agent
