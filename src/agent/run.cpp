#include <thread>

#include "agent/agent.h"
#include "platform/log_file.h"
#include "platform/paths.h"
#include "restic/provision.h"
#include "util/log.h"

namespace ivra::agent {

Status Run(std::shared_ptr<const config::Config> cfg, const Timing& timing, const Context& stop) {
  auto client = api::Client::New(*cfg, timing);
  if (!client) return client.error();
  auto bin = restic::Ensure(stop, cfg->ResticPath);
  if (!bin) return bin.error();

  // Without a writable agent.log the agent still runs and logs to standard error alone.
  (void)platform::attachLogFile(platform::joinPath({config::BaseDir(), "agent.log"}));

  Agent agent(cfg, std::move(*client), *bin, timing);
  log::printf("ivra-agent started (client {}, write-server {}, restic {})", cfg->ClientID,
              cfg->WriteBaseURL, *bin);

  // The parent of every job context: ending it stops the schedule loop, every keepalive and
  // every restic child, on whatever way Run is left.
  Context runCtx = stop.child();
  std::jthread scheduler([&agent, runCtx] { agent.scheduleLoop(runCtx); });
  agent.commandLoop(runCtx);
  runCtx.cancel();
  return OkStatus();
}

}  // namespace ivra::agent
