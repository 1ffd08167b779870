#include <chrono>

#include "agent/agent.h"
#include "agent/ledger.h"
#include "schedule/schedule.h"
#include "schedule/zone.h"
#include "util/log.h"
#include "util/ticker.h"

namespace ivra::agent {

void Agent::scheduleLoop(const Context& ctx) {
  // No pass at start-up: the first one follows a full period later. The grid sits half a command
  // poll off the command loop's, so the two never ask the write-server at the same moment and an
  // idle agent keeps a single connection open rather than one per loop.
  Ticker ticker(timing.schedulePass, timing.commandPoll / 2);
  while (ticker.wait(ctx)) scheduleOnce(ctx);
}

void Agent::scheduleOnce(const Context& ctx) {
  auto reply = api->Schedule(ctx);
  if (!reply) {
    if (ctx.done()) return;  // cut short by the end of the run, not by the write-server
    log::warnf("schedule fetch failed (cannot reach write-server {}): {}", cfg->WriteBaseURL,
               reply.error().message());
    status->contactFailed(reply.error());
    return;
  }
  status->contactOk();
  status->scheduleSeen(*reply, ledger ? ledger->dates : std::map<std::string, std::string>{});
  if (!reply->Settings) return;
  const schedule::Settings& settings = *reply->Settings;
  {
    std::lock_guard lock(mu);
    backupPaths = reply->BackupPaths;
  }

  // One moment for the whole pass: a job that runs past midnight is recorded under the day its
  // pass began.
  const schedule::Moment moment{now(), schedule::zoneOrLocal(reply->Timezone)};

  if (settings.ContinuousEnabled) {
    auto t = std::chrono::steady_clock::now();
    if (!lastContinuous || t - *lastContinuous >= timing.continuousGap) {
      if (runBackup(ctx, "continuous", "")) lastContinuous = std::chrono::steady_clock::now();
    }
  }

  if (!ledger) ledger = loadLedger();
  saveLedger();  // what an earlier pass could not write
  const std::string today = schedule::IsoDate(moment);
  for (const auto& kind : schedule::DueKinds(moment, settings)) {
    auto it = ledger->dates.find(kind);
    if (it != ledger->dates.end() && it->second == today) continue;
    if (!runBackup(ctx, kind, "")) continue;  // stays due; the next pass tries again
    ledger->dates[kind] = today;
    ledgerUnsaved_ = true;
    saveLedger();
  }
  status->scheduleSeen(*reply, ledger->dates);  // the next due time after this pass's jobs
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
  std::lock_guard lock(mu);
  backupPaths = reply->BackupPaths;
}

}  // namespace ivra::agent
