// The machine's own policy: how the agent treats sleep, battery, metered links, upload speed and
// hooks. Kept as the optional `policy` object of agent.json; a member that is absent takes its
// default, one of the wrong type or out of range is an error naming it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace ivra::config {

// What a scheduled job does on battery or on a metered link.
enum class WhenLimited { kDefer, kRun };

struct Policy {
  bool PreventSleep = true;
  WhenLimited OnBattery = WhenLimited::kDefer;
  WhenLimited OnMetered = WhenLimited::kDefer;
  std::int64_t MaxDeferHours = 24;       // kMaxDeferHours
  std::int64_t UploadLimitKiB = 0;       // KiB/s; 0: no limit
  std::int64_t HookTimeoutMinutes = 30;  // kHookTimeoutMinutes

  bool operator==(const Policy&) const = default;
};

// The ranges of the numeric members, inclusive.
struct Range {
  std::int64_t min;
  std::int64_t max;
};
inline constexpr Range kMaxDeferHours{1, 168};
inline constexpr Range kUploadLimitKiB{0, 16 * 1024 * 1024};  // 16 GiB/s: beyond any link
inline constexpr Range kHookTimeoutMinutes{1, 1440};

// One settable member: its name in agent.json, the flag of install and configure that sets it,
// and the placeholder of the flag's value in the help.
struct PolicyMember {
  std::string_view member;
  std::string_view flag;
  std::string_view value;
  std::string_view meaning;
};
const std::vector<PolicyMember>& policyMembers();

// The `policy` member as read from agent.json (null or absent: every default). Members are
// matched as every record of agent.json is (exactly, else without regard to case); unknown ones
// are ignored. The error names the member: "policy member maxDeferHours: ...".
Result<Policy> decodePolicy(const json::Value& v);
// Every member, in the order of policyMembers.
json::Value encodePolicy(const Policy& p);

// Sets one member from a flag's text (yes|no, defer|run, a whole number), range-checked; the
// error names the member, as a bad agent.json does.
Status setPolicyMember(Policy& p, std::string_view member, std::string_view text);

// The member's value as a flag takes it ("yes", "defer", "24").
std::string policyValueText(const Policy& p, std::string_view member);

// Writes `p` as the `policy` member of the agent.json at `path`, replacing the file atomically;
// every other member is kept as it was, in its place. A file that does not load as agent.json
// for another reason than its policy is not touched.
Status savePolicyTo(const Policy& p, const std::string& path);

}  // namespace ivra::config
