#include "agent/agent.h"

namespace ivra::agent {

Agent::Agent(std::shared_ptr<const config::Config> cfg, std::shared_ptr<const api::Client> api,
             std::string resticBin, Timing timing)
    : cfg(std::move(cfg)), api(std::move(api)), resticBin(std::move(resticBin)), timing(timing) {}

Context reportContext(const Context& ctx, std::chrono::milliseconds grace) {
  if (!ctx.done()) return ctx;
  return Context::background().withTimeout(grace);
}

std::vector<std::string> Agent::effectivePaths() const { return backupPaths; }

restic::Runner Agent::runnerFor(const std::string& repoPath, const std::string& password) const {
  return restic::Runner{resticBin, "rest:" + cfg->WriteBaseURL + repoPath, cfg->CAPath,
                        cfg->TLSClientPath, password};
}

Agent::StorageLease::StorageLease(const Agent& agent, const Context& ctx, std::string storageID)
    : api_(*agent.api), ctx_(ctx), storageID_(std::move(storageID)) {}

Agent::StorageLease::~StorageLease() { (void)api_.Release(ctx_, storageID_); }

void Agent::reportDone(const Context& ctx, const std::string& id, const json::Sorted& result) {
  // A lost report is not retried: the write-server lists the command again if it wants it.
  // Built as a map so members come out in ascending key order, then handed over as a record.
  status->commandDone(id, json::Value(result));
  (void)api->ReportCommand(ctx, id, "done", json::Value(result), "");
}

void Agent::reportError(const Context& ctx, const std::string& id, const std::string& text) {
  status->commandFailed(id, text);
  (void)api->ReportCommand(ctx, id, "error", json::Value(nullptr), text);
}

}  // namespace ivra::agent
