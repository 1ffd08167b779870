// One command list as the command loop receives it, each command taken apart the way its handler
// does (the same parameter helpers), and the report it would send built and read back. Nothing
// reaches the network, the file system or restic.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "api/records.h"
#include "check.h"
#include "platform/paths.h"
#include "util/json.h"

namespace ivra {
namespace {

// The parameter names the handlers read.
constexpr const char* kTextParams[] = {"path",     "storageId", "repoName",
                                       "snapshot", "target",    "cycle"};

void checkParams(const agent::Params& params) {
  for (const char* name : kTextParams) {
    const std::string text = agent::textParam(params, name);
    if (!text.empty()) {
      FUZZ_CHECK(params.is_object() && params.contains(name) && params[name].is_string() &&
                 params[name].get<std::string>() == text);
    }
  }
  const std::string cycle = agent::cycleParam(params);
  FUZZ_CHECK(cycle == "day" || cycle == "week" || cycle == "month" || cycle == "continuous");

  const std::vector<std::string> paths = agent::textListParam(params, "paths");
  if (!paths.empty()) {
    const auto& list = params["paths"];
    FUZZ_CHECK(list.is_array() && paths.size() <= list.size());
  }
}

// The done report of a listdir for the command's path, as the command loop builds and sends it.
void checkReport(const agent::Params& params) {
  const std::string path = agent::textParam(params, "path");
  json::Sorted dirs = json::Sorted::array();
  if (!path.empty()) dirs.push_back(platform::joinPath({platform::cleanPath(path), "sub"}));
  const json::Sorted result{{"path", path.empty() ? "" : platform::cleanPath(path)}, {"dirs", dirs}};
  json::Value req = json::Value::object();
  req["error"] = "";
  req["result"] = json::Value(result);
  req["status"] = "done";
  auto back = json::decodeWhole(json::encode(req));
  FUZZ_CHECK(back.ok() && *back == req);
}

}  // namespace
}  // namespace ivra

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ivra;
  auto v = json::decodeFirst(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v.ok()) return 0;
  std::vector<api::Command> commands;
  if (!api::decodeCommandList(*v, json::Mode::kStrict, commands).ok()) return 0;
  for (const auto& c : commands) {
    // Params is always an object: absent or null in the reply, it stays the empty object.
    FUZZ_CHECK(c.Params.is_object());
    checkParams(c.Params);
    checkReport(c.Params);
  }
  return 0;
}
