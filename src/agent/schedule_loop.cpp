#include <chrono>

#include "agent/agent.h"
#include "agent/ledger.h"
#include "schedule/schedule.h"
#include "schedule/zone.h"
#include "util/log.h"
#include "util/ticker.h"

namespace ivra::agent {

void Agent::scheduleLoop(const Context& ctx) {
  // No pass at start-up: the first one follows a full period and the agent's phase later.
  Ticker ticker(timing.schedulePass, schedulePhase);
  Backoff backoff(timing.schedulePass, timing.schedulePassMax);
  RandomSource random = platformRandom();
  auto waiter = wakeups.waiter();
  while (
      waitForTick(ctx, ticker, *waiter, backoff, random, timing.wakePassMin, timing.wakePassMax)) {
    Status fetched = scheduleOnce(ctx);
    if (fetched) {
      backoff.succeeded();
    } else if (!ctx.done()) {
      paceAfterFailure(fetched.error(), backoff, ticker, random);
    }
  }
}

Status Agent::scheduleOnce(const Context& ctx) {
  // A failed kind's delay counts from the start of the pass that tried it, so a delay of one
  // period means the very next pass, however long the fetch and the failed job took.
  const auto passStart = std::chrono::steady_clock::now();
  auto reply = api->Schedule(ctx);
  if (!reply) {
    if (ctx.done()) return reply.error();  // cut short by the end of the run, not the server
    log::warnf("schedule fetch failed (cannot reach write-server {}): {}", cfg->WriteBaseURL,
               reply.error().message());
    status->contactFailed(reply.error());
    return reply.error();
  }
  status->contactOk();
  status->scheduleSeen(*reply, ledger ? ledger->dates : std::map<std::string, std::string>{});
  if (!reply->Settings) return OkStatus();
  const schedule::Settings& settings = *reply->Settings;
  {
    std::lock_guard lock(mu);
    backupPaths = reply->BackupPaths;
  }

  // One moment for the whole pass: a job that runs past midnight is recorded under the day its
  // pass began.
  const schedule::Moment moment{now(), schedule::zoneOrLocal(reply->Timezone)};
  const std::string today = schedule::IsoDate(moment);
  if (today != kindRetriesDay_) {
    kindRetries_.clear();  // a new day: every kind gets its first try again
    kindRetriesDay_ = today;
  }

  if (settings.ContinuousEnabled) {
    auto t = std::chrono::steady_clock::now();
    if ((!lastContinuous || t - *lastContinuous >= timing.continuousGap) &&
        kindMayRun("continuous") && startsNow("continuous")) {
      Status st = runBackup(ctx, "continuous", "");
      if (st) lastContinuous = std::chrono::steady_clock::now();
      if (st) deferralDone("continuous");
      noteKindOutcome("continuous", st, passStart);
    }
  }

  if (!ledger) ledger = loadLedger();
  saveLedger();  // what an earlier pass could not write
  for (const auto& kind : schedule::DueKinds(moment, settings)) {
    auto it = ledger->dates.find(kind);
    if (it != ledger->dates.end() && it->second == today) continue;
    if (!kindMayRun(kind)) continue;  // failed lately; waits out its delay
    if (!startsNow(kind)) continue;   // deferred by the policy, up to its limit
    Status st = runBackup(ctx, kind, "");
    noteKindOutcome(kind, st, passStart);
    if (!st) continue;  // stays due; tried again once its delay has passed
    ledger->dates[kind] = today;
    ledgerUnsaved_ = true;
    deferralDone(kind);
    saveLedger();
  }
  status->scheduleSeen(*reply, ledger->dates);  // the next due time after this pass's jobs
  return OkStatus();
}

bool Agent::kindMayRun(const std::string& kind) const {
  auto it = kindRetries_.find(kind);
  // Half a period early counts as due: passes fall on the ticker's grid give or take a fetch,
  // and a delay of n periods means the n-th pass after the failed one, never the one after it.
  return it == kindRetries_.end() ||
         std::chrono::steady_clock::now() + timing.schedulePass / 2 >= it->second.notBefore;
}

void Agent::noteKindOutcome(const std::string& kind, const Status& st,
                            std::chrono::steady_clock::time_point passStart) {
  if (st) {
    kindRetries_.erase(kind);
    return;
  }
  // Nothing ran: the server's storage is not ready, or it sent no paths. Both are the server's
  // state, cost nothing to ask about again, and are asked about again at the next pass.
  if (st.error().is(ErrorKind::kNotReady)) return;
  auto it =
      kindRetries_
          .try_emplace(kind, KindRetry{Backoff(timing.kindRetryFirst, timing.kindRetryMax), {}})
          .first;
  it->second.notBefore = passStart + it->second.backoff.failedSteady();
}

void Agent::saveLedger() {
  if (!ledger || !ledgerUnsaved_) return;
  if (Status st = ledger->save(); !st) {
    if (!ledgerFailing_) {
      log::warnf("ledger not saved ({}); the day's runs are kept in memory: {}", ledgerPath(),
                 st.error().message());
    }
    ledgerFailing_ = true;
    return;
  }
  ledgerUnsaved_ = false;
  if (ledgerFailing_) log::printf("ledger saved again ({})", ledgerPath());
  ledgerFailing_ = false;
}

void Agent::refreshPaths(const Context& ctx) {
  auto reply = api->Schedule(ctx);
  if (!reply) return;  // the old paths serve
  // Unlike a schedule pass, the paths are taken even when the reply carries no settings.
  status->pathsSeen(reply->BackupPaths);
  std::lock_guard lock(mu);
  backupPaths = reply->BackupPaths;
}

}  // namespace ivra::agent
