// The agent runtime: the one Agent of the process, its schedule loop, backup jobs and the
// command loop that carries out the write-server's commands.
#pragma once

#include <absl/time/clock.h>
#include <absl/time/time.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/client.h"
#include "config/config.h"
#include "util/context.h"
#include "util/json.h"
#include "util/result.h"
#include "util/timing.h"

namespace ivra::agent {

// Builds the client, locates restic, opens agent.log and runs the schedule loop beside the
// command loop on the calling thread. Returns only a start-up failure, or success once `stop`
// ends (the product passes a context nothing cancels, so it runs until the process ends).
Status Run(std::shared_ptr<const config::Config> cfg, const Timing& timing = Timing{},
           const Context& stop = Context::background());

// A command's parameters: a JSON object (or null when the write-server sent none).
using Params = json::Value;

struct Agent {
  Agent(std::shared_ptr<const config::Config> cfg, std::shared_ptr<const api::Client> api,
        std::string resticBin, Timing timing);

  std::shared_ptr<const config::Config> cfg;
  std::shared_ptr<const api::Client> api;
  std::string resticBin;
  // Guards backupPaths and serialises repository work: at most one backup job, estimate or
  // restore runs at a time; the others wait for it. Never taken twice by one holder.
  std::mutex mu;
  // When the last continuous job of the schedule loop ended; empty until one succeeds. Touched
  // by the schedule task alone.
  std::optional<std::chrono::steady_clock::time_point> lastContinuous;
  std::vector<std::string> backupPaths;  // as the write-server sent them last; under mu

  Timing timing;
  // The wall clock the schedule is read from; replaceable so a pass can be pinned to a day.
  std::function<absl::Time()> now = [] { return absl::Now(); };

  // Schedule loop.
  void scheduleLoop(const Context& ctx);
  void scheduleOnce(const Context& ctx);
  void refreshPaths(const Context& ctx);
  std::vector<std::string> effectivePaths() const;  // with mu held

  // One backup job from opening to its end report; takes mu itself.
  Status runBackup(const Context& ctx, const std::string& kind, const std::string& storageID);
  void keepalive(const Context& jobCtx, const std::string& jobID,
                 const std::function<void()>& cancel);

  // Command loop and the commands; each command sends exactly one result report.
  void commandLoop(const Context& ctx);
  void handleCommand(const Context& ctx, const std::string& id, const std::string& name,
                     const Params& params);
  void handleListDir(const Context& ctx, const std::string& id, const std::string& name,
                     const Params& params);
  void handleEstimate(const Context& ctx, const std::string& id, const std::string& name,
                      const Params& params);
  void handleRestore(const Context& ctx, const std::string& id, const std::string& name,
                     const Params& params);

 private:
  void reportDone(const Context& ctx, const std::string& id, const json::Map& result);
  void reportError(const Context& ctx, const std::string& id, const std::string& text);
};

// The root folders that exist: "/" on POSIX systems, the drive roots A:\ to Z:\ on Windows.
std::vector<std::string> listDrives();

// The backup kind named by the parameter "cycle": exactly "day", "week", "month" or
// "continuous", otherwise (absent, another type, another spelling) "day".
std::string cycleParam(const Params& params);

// A parameter's text: its value when it is a JSON string, otherwise "".
std::string textParam(const Params& params, const std::string& name);

// A parameter's texts: the strings of its value when that is a JSON array (elements of other
// types are skipped), otherwise none.
std::vector<std::string> textListParam(const Params& params, const std::string& name);

// What listdir reports for a non-empty path: the lexically cleaned path and the full paths of
// its subfolders (no links, no names beginning with "."), sorted by bytes.
struct Listing {
  std::string path;
  std::vector<std::string> dirs;
};
Result<Listing> listFolders(const std::string& path);

}  // namespace ivra::agent
