/*
 * Carries out a restore command: checks the parameters, then, holding the agent's mutex, checks
 * restic, mounts the storage, fetches the password and runs the restore. Each way out sends one
 * report for the command's id.
 */
#include "agent/agent.h"

namespace ivra::agent {

void Agent::handleRestore(const Context& ctx, const std::string& id, const Params& params) {
  const std::string storageID = textParam(params, "storageId");
  const std::string repoName = textParam(params, "repoName");
  const std::string snapshot = textParam(params, "snapshot");
  std::string target = textParam(params, "target");
  if (target.empty()) target.push_back('/');  // the whole machine
  const std::vector<std::string> includes = textListParam(params, "paths");
  if (storageID.empty() || repoName.empty() || snapshot.empty()) {
    reportError(ctx, id, "missing storageId/repoName/snapshot");
    return;
  }

  std::lock_guard lock(mu);  // released last, on every way out
  if (Status st = checkRestic("restore"); !st) {
    reportError(ctx, id, st.error().message());
    return;
  }
  auto waiting = api->Mount(ctx, storageID);
  if (!waiting) {
    reportError(ctx, id, waiting.error().message());
    return;
  }
  // The call succeeded but the storage is not ready; the command ends here instead of waiting with
  // the mutex held.
  if (*waiting) {
    reportError(ctx, id, "waiting for storage");
    return;
  }

  // Declared after the lock, so the lease and the keep-awake request end before the mutex is
  // released.
  StorageLease lease(*this, ctx, storageID);
  const platform::KeepAwake awake = keepAwake("restore " + id);
  auto password = api->Password(ctx);
  if (!password) {
    reportError(ctx, id, password.error().message());
    return;
  }
  restic::Runner runner = runnerFor("/" + storageID + "/" + repoName, *password);
  runner.onProgress = [this](const restic::Progress& p) { status->jobProgress(p); };
  status->restoreStarted();
  Status restored = runner.Restore(ctx, snapshot, target, includes);
  // Comes before the result is checked, so a failed restore is also marked as ended.
  status->restoreEnded();
  if (!restored) {
    reportError(ctx, id, restored.error().message());
    return;
  }
  reportDone(ctx, id, json::Sorted{{"restored", true}});
}

}  // namespace ivra::agent
