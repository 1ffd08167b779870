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

// The done report of a listdir for the command's path, spliced together the way the command loop
// writes a long listing (each name encoded on its own), is byte for byte what the report of the
// same result built as a JSON value would be, and reads back as that value.
void checkReport(const agent::Params& params) {
  const std::string path = agent::textParam(params, "path");
  if (path.empty()) return;
  const std::string clean = platform::cleanPath(path);
  const std::string sub = platform::joinPath({clean, "sub"});
  const std::string spliced = R"({"error":"","result":{"dirs":[)" +
                              json::encode(json::Value(clean)) + "," +
                              json::encode(json::Value(sub)) + R"(],"path":)" +
                              json::encode(json::Value(clean)) + R"(},"status":"done"})";
  json::Value built = json::Value::object();
  built["error"] = "";
  built["result"] = json::Value(json::Sorted{{"path", clean}, {"dirs", {clean, sub}}});
  built["status"] = "done";
  FUZZ_CHECK(spliced == json::encode(built));
  auto back = json::decodeWhole(spliced);
  FUZZ_CHECK(back.ok() && *back == built);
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
