#include "agent/agent.h"
#include "restic/runner.h"

namespace ivra::agent {

void Agent::handleEstimate(const Context& ctx, const std::string& id, const std::string& /*name*/,
                           const Params& params) {
  const std::string storageID = textParam(params, "storageId");
  std::lock_guard lock(mu);  // released last, on every way out
  const std::vector<std::string> paths = effectivePaths();
  if (paths.empty()) {
    reportError(ctx, id, "no source paths configured");
    return;
  }
  auto mount = api->Estimate(ctx, cycleParam(params), storageID);
  if (!mount) {
    reportError(ctx, id, mount.error().message());
    return;
  }
  if (mount->Waiting) {
    reportError(ctx, id, "waiting for storage: " + mount->Reason);
    return;
  }

  // The storage granted is the one given back, whatever the command asked for; the report
  // goes out first, then the release.
  struct ReleaseAfter {
    Agent& a;
    const Context& ctx;
    std::string storageID;
    ~ReleaseAfter() { (void)a.api->Release(ctx, storageID); }
  } release{*this, ctx, mount->StorageID};

  auto password = api->Password(ctx);
  if (!password) {
    reportError(ctx, id, password.error().message());
    return;
  }
  restic::Runner runner{resticBin, "rest:" + cfg->WriteBaseURL + mount->RepoPath, cfg->CAPath,
                        cfg->TLSClientPath, *password};
  auto [stats, err] = runner.Estimate(ctx, paths);
  if (!err) {
    reportError(ctx, id, err.error().message());
    return;
  }
  reportDone(ctx, id, json::Map{{"bytes", stats.BytesAdded}, {"filesNew", stats.FilesNew}});
}

}  // namespace ivra::agent
