/*
 * Carries out one restore command: reads its parameters, has the write-server mount the storage,
 * runs restic against the repository there and reports the outcome under the command's id. Each
 * return follows exactly one report. The mount must come before the password and the restic run,
 * and a release follows only a mount that was granted.
 */
#include "agent/agent.h"
#include "restic/runner.h"

namespace ivra::agent {

void Agent::handleRestore(const Context& ctx, const std::string& id, const std::string& /*name*/,
                          const Params& params) {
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
  auto waiting = api->Mount(ctx, storageID);
  if (!waiting) {
    reportError(ctx, id, waiting.error().message());
    return;
  }
  // True means the storage is not ready yet. The command ends here instead of waiting, and as the
  // guard below does not exist yet, no release is sent.
  if (*waiting) {
    reportError(ctx, id, "waiting for storage");
    return;
  }

  // From here the storage is mounted: the report goes out first, then the release.
  struct ReleaseAfter {
    Agent& a;
    const Context& ctx;
    const std::string& storageID;
    // The result is dropped because the command's outcome has already been reported.
    ~ReleaseAfter() { (void)a.api->Release(ctx, storageID); }
  } release{*this, ctx, storageID};

  auto password = api->Password(ctx);
  if (!password) {
    reportError(ctx, id, password.error().message());
    return;
  }
  restic::Runner runner{resticBin, "rest:" + cfg->WriteBaseURL + "/" + storageID + "/" + repoName,
                        cfg->CAPath, cfg->TLSClientPath, *password};
  Status st = runner.Restore(ctx, snapshot, target, includes);
  if (!st) {
    reportError(ctx, id, st.error().message());
    return;
  }
  reportDone(ctx, id, json::Map{{"restored", true}});
}

}  // namespace ivra::agent
