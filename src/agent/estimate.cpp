/*
 * Answers an estimate command: local checks first, then the write-server's grant of storage, then
 * the password and restic's estimate of the configured paths. Each failure is reported under the
 * command's id and ends the work there.
 */
#include "agent/agent.h"

namespace ivra::agent {

void Agent::handleEstimate(const Context& ctx, const std::string& id, const Params& params) {
  const std::string storageID = textParam(params, "storageId");
  std::lock_guard lock(mu);  // released last, on every way out
  const std::vector<std::string> paths = effectivePaths();
  if (paths.empty()) {
    reportError(ctx, id, "no source paths configured");
    return;
  }
  if (Status st = checkRestic("estimate"); !st) {
    reportError(ctx, id, st.error().message());
    return;
  }
  auto mount = api->Estimate(ctx, cycleParam(params), storageID);
  if (!mount) {
    reportError(ctx, id, mount.error().message());
    return;
  }
  // The call succeeded but granted nothing yet; the lease is made only below, so this return gives
  // nothing back.
  if (mount->Waiting) {
    reportError(ctx, id, "waiting for storage: " + mount->Reason);
    return;
  }

  // The storage granted is the one given back, whatever the command asked for.
  StorageLease lease(*this, ctx, mount->StorageID);
  // Made after the lease, so it is dropped before the lease is.
  const platform::KeepAwake awake = keepAwake("estimate " + id);
  auto password = api->Password(ctx);
  if (!password) {
    reportError(ctx, id, password.error().message());
    return;
  }
  const restic::BackupResult dry = runnerFor(mount->RepoPath, *password).Estimate(ctx, paths);
  if (!dry.status) {
    reportError(ctx, id, dry.status.error().message());
    return;
  }
  reportDone(ctx, id,
             json::Sorted{{"bytes", dry.stats.BytesAdded}, {"filesNew", dry.stats.FilesNew}});
}

}  // namespace ivra::agent
