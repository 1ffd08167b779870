#include "agent/agent.h"

#include <algorithm>

#include "restic/fs_snapshot.h"
#include "restic/provision.h"
#include "util/log.h"

namespace ivra::agent {

Agent::Agent(std::shared_ptr<const config::Config> cfg, std::shared_ptr<const api::Client> api,
             std::string resticBin, Timing timing)
    : cfg(std::move(cfg)), api(std::move(api)), resticBin(std::move(resticBin)), timing(timing) {
  using std::chrono::milliseconds;
  RandomSource random = platformRandom();
  const milliseconds poll = timing.commandPoll;
  const milliseconds pass = timing.schedulePass;
  if (poll.count() > 0) commandPhase = uniformBetween(random, {}, poll - milliseconds(1));
  if (poll.count() > 0 && pass.count() > 0) {
    // One of the pass's poll-sized slots at random, at the poll's phase plus half a poll.
    const auto slots = std::max<milliseconds::rep>(1, pass / poll);
    const auto slot = uniformBetween(random, {}, milliseconds(slots - 1)).count();
    schedulePhase = (slot * poll + commandPhase + poll / 2) % pass;
  }
}

void paceAfterFailure(const Error& error, Backoff& backoff, Ticker& ticker, RandomSource& random) {
  if (!error.is(ErrorKind::kUnavailable)) {
    backoff.succeeded();
    return;
  }
  ticker.delayNext(backoff.failed(random, error.retryAfter()));
}

Context reportContext(const Context& ctx, std::chrono::milliseconds grace) {
  if (!ctx.done()) return ctx;
  return Context::background().withTimeout(grace);
}

std::vector<std::string> Agent::effectivePaths() const { return backupPaths; }

Status Agent::checkRestic(const std::string& what) const {
  Status st = restic::CheckTrusted(resticBin);
  if (!st) log::printf("{} not started: {}", what, st.error().message());
  return st;
}

restic::Runner Agent::runnerFor(const std::string& repoPath, const std::string& password) const {
  restic::Runner r{resticBin, "rest:" + cfg->WriteBaseURL + repoPath, cfg->CAPath,
                   cfg->TLSClientPath, password};
  r.CacheDir = config::CacheDir();
  r.UploadOptions = backupOnlyOptions;
  if (cfg->policy.UploadLimitKiB > 0) {
    r.UploadOptions.push_back("--limit-upload");
    r.UploadOptions.push_back(std::to_string(cfg->policy.UploadLimitKiB));
  }
  if (!backupOptions.empty()) {
    r.BackupOptions = backupOptions;
    r.onBackupStderr = [](std::string_view err) {
      for (const std::string& why : restic::snapshotFallbacks(err)) {
        log::printf("restic read live files, not a file system snapshot: {}", why);
      }
    };
  }
  return r;
}

Agent::StorageLease::StorageLease(const Agent& agent, const Context& ctx, std::string storageID)
    : api_(*agent.api),
      ctx_(ctx),
      grace_(agent.timing.endReportGrace),
      storageID_(std::move(storageID)) {}

// A stop that ended the command's context must not leave the storage mounted on the write-server
// until it times out there: the release goes out on a short deadline of its own.
Agent::StorageLease::~StorageLease() {
  (void)api_.Release(reportContext(ctx_, grace_), storageID_);
}

void Agent::reportDone(const Context& ctx, const std::string& id, const json::Sorted& result) {
  // A lost report is not retried: the write-server lists the command again if it wants it.
  // Built as a map so members come out in ascending key order, then handed over as a record.
  status->commandDone(id, json::Value(result));
  // A command cut short by a stop is still answered, within a fresh grace.
  auto sent = api->ReportCommand(reportContext(ctx, timing.endReportGrace), id, "done",
                                 json::Value(result), "");
  queue.reported(id, sent.ok());
}

void Agent::reportError(const Context& ctx, const std::string& id, const std::string& text) {
  status->commandFailed(id, text);
  auto sent = api->ReportCommand(reportContext(ctx, timing.endReportGrace), id, "error",
                                 json::Value(nullptr), text);
  queue.reported(id, sent.ok());
}

}  // namespace ivra::agent
