/*
 * Converts the machine's policy between three forms: the Policy struct, the JSON object in
 * agent.json and the text of command flags. decodePolicy passes each member present to
 * setFromJson, while flag text enters through setPolicyMember; both find the field with choiceOf
 * or numberOf and share checkRange, so limits and error wording agree. savePolicyTo puts the
 * encoded result into an existing agent.json. A new member needs its name, a place in the lookups
 * and in policyMembers, and a line each in decodePolicy, encodePolicy and policyValueText.
 */
#include "config/policy.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>

#include "config/config.h"
#include "platform/fs.h"

namespace ivra::config {
namespace {

// These names are both the JSON keys and the words used in errors. Renaming one would make the
// value in existing files count as unknown, and so be ignored.
constexpr std::string_view kPreventSleep = "preventSleep";
constexpr std::string_view kOnBattery = "onBattery";
constexpr std::string_view kOnMetered = "onMetered";
constexpr std::string_view kMaxDefer = "maxDeferHours";
constexpr std::string_view kUploadLimit = "uploadLimitKiB";
constexpr std::string_view kHookTimeout = "hookTimeoutMinutes";

Error memberError(std::string_view member, std::string_view what) {
  return Error(fmt::format("policy member {}: {}", member, what));
}

std::string rangeText(Range r) { return fmt::format("a whole number from {} to {}", r.min, r.max); }

// Both ends are allowed: for maxDeferHours 168 passes, and 169 gives "policy member maxDeferHours:
// 169 is not a whole number from 1 to 168".
Status checkRange(std::string_view member, std::int64_t n, Range r) {
  if (n < r.min || n > r.max) {
    return memberError(member, fmt::format("{} is not {}", n, rangeText(r)));
  }
  return OkStatus();
}

// Finds a numeric member's field and its limits together. The comma operator stores the range
// first and then yields the pointer; for any other name the result is null and the range is left
// as it was.
std::int64_t* numberOf(Policy& p, std::string_view member, Range& range) {
  if (member == kMaxDefer) return range = kMaxDeferHours, &p.MaxDeferHours;
  if (member == kUploadLimit) return range = kUploadLimitKiB, &p.UploadLimitKiB;
  if (member == kHookTimeout) return range = kHookTimeoutMinutes, &p.HookTimeoutMinutes;
  return nullptr;
}

// Null also serves as the test that a member is not a defer-or-run choice.
WhenLimited* choiceOf(Policy& p, std::string_view member) {
  if (member == kOnBattery) return &p.OnBattery;
  if (member == kOnMetered) return &p.OnMetered;
  return nullptr;
}

std::string_view choiceText(WhenLimited w) { return w == WhenLimited::kRun ? "run" : "defer"; }

// One member's JSON value into the policy.
Status setFromJson(Policy& p, std::string_view member, const json::Value& v) {
  // JSON takes a real boolean only; the words yes and no belong to flags.
  if (member == kPreventSleep) {
    if (!v.is_boolean()) return memberError(member, "must be true or false");
    p.PreventSleep = v.get<bool>();
    return OkStatus();
  }
  if (choiceOf(p, member) != nullptr) {
    if (!v.is_string()) return memberError(member, "must be \"defer\" or \"run\"");
    // Handed on so that the words for a choice are parsed in one place.
    return setPolicyMember(p, member, v.get<std::string>());
  }
  Range range{};
  std::int64_t* n = numberOf(p, member, range);
  // An unknown name is passed over here, whereas setPolicyMember reports it.
  if (n == nullptr) return OkStatus();
  // Unsigned values are tested first because is_number_integer is true for them too. One above
  // INT64_MAX would turn negative in the cast, so it falls through to the error, as does a number
  // held as floating point.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    *n = static_cast<std::int64_t>(v.get<std::uint64_t>());
  } else if (v.is_number_integer() && !v.is_number_unsigned()) {
    *n = v.get<std::int64_t>();
  } else {
    return memberError(member, "must be " + rangeText(range));
  }
  // The number is already stored when this check fails, so the policy may then hold a value out of
  // range; decodePolicy discards it and returns the error alone.
  return checkRange(member, *n, range);
}

}  // namespace

const std::vector<PolicyMember>& policyMembers() {
  // The order matters: decodePolicy pairs its slots with these entries by index, so moving a row
  // without moving its slot would check a value under another member's name.
  static const std::vector<PolicyMember> members = {
      {kPreventSleep, "prevent-sleep", "yes|no",
       "keep the machine from sleeping on its own while a job runs\n(default yes)"},
      {kOnBattery, "on-battery", "defer|run",
       "on battery, defer scheduled backups (default) or run them"},
      {kOnMetered, "on-metered", "defer|run",
       "on a metered link, defer scheduled backups (default) or run\nthem"},
      {kMaxDefer, "max-defer-hours", "N",
       "a deferred backup runs anyway after N hours (1 to 168,\ndefault 24)"},
      {kUploadLimit, "upload-limit", "KIB",
       "limit a backup's upload to KIB KiB/s (default 0: no limit)"},
      {kHookTimeout, "hook-timeout", "MIN",
       "stop a backup hook still running after MIN minutes (1 to\n1440, default 30)"},
  };
  return members;
}

Result<Policy> decodePolicy(const json::Value& v) {
  Policy p;
  if (v.is_null()) return p;
  if (!v.is_object()) return Error("policy: must be an object");
  // One raw slot per member, in table order, so that types can be checked afterwards with an error
  // that names the member.
  std::vector<json::Value> values(policyMembers().size());
  // Matched by the rules of every record in agent.json; the checks follow, naming the member.
  Status matched = json::decodeRecord(
      v, json::Mode::kStrict,
      {json::field(kPreventSleep, values[0]), json::field(kOnBattery, values[1]),
       json::field(kOnMetered, values[2]), json::field(kMaxDefer, values[3]),
       json::field(kUploadLimit, values[4]), json::field(kHookTimeout, values[5])});
  if (!matched) return matched.error();
  for (std::size_t i = 0; i < values.size(); ++i) {
    // An absent member leaves its slot null and an explicit null reads the same; both keep the
    // default.
    if (values[i].is_null()) continue;
    if (Status st = setFromJson(p, policyMembers()[i].member, values[i]); !st) return st.error();
  }
  return p;
}

json::Value encodePolicy(const Policy& p) {
  json::Value v = json::Value::object();
  v[kPreventSleep] = p.PreventSleep;
  v[kOnBattery] = choiceText(p.OnBattery);
  v[kOnMetered] = choiceText(p.OnMetered);
  v[kMaxDefer] = p.MaxDeferHours;
  v[kUploadLimit] = p.UploadLimitKiB;
  v[kHookTimeout] = p.HookTimeoutMinutes;
  return v;
}

// Changes the policy only on success: each value is parsed and checked in full before it is
// stored, so a rejected flag leaves the earlier setting in place.
Status setPolicyMember(Policy& p, std::string_view member, std::string_view text) {
  if (member == kPreventSleep) {
    if (text == "yes" || text == "true") {
      p.PreventSleep = true;
    } else if (text == "no" || text == "false") {
      p.PreventSleep = false;
    } else {
      return memberError(member, fmt::format("\"{}\" is not yes or no", text));
    }
    return OkStatus();
  }
  if (WhenLimited* w = choiceOf(p, member)) {
    if (text == "defer") {
      *w = WhenLimited::kDefer;
    } else if (text == "run") {
      *w = WhenLimited::kRun;
    } else {
      return memberError(member, fmt::format("\"{}\" is not defer or run", text));
    }
    return OkStatus();
  }
  Range range{};
  std::int64_t* n = numberOf(p, member, range);
  // Neither a switch, a choice nor a number, so the name itself is at fault.
  if (n == nullptr) return Error(fmt::format("no policy member {}", member));
  std::int64_t parsed = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, parsed);
  // The whole text must be the number: "24h" stops at the h and is refused, as are " 24", "+24"
  // and a value too large for 64 bits.
  if (text.empty() || ec != std::errc() || ptr != end) {
    return memberError(member, fmt::format("\"{}\" is not {}", text, rangeText(range)));
  }
  if (Status st = checkRange(member, parsed, range); !st) return st;
  *n = parsed;
  return OkStatus();
}

// The words and digits given here are ones setPolicyMember reads back; an unknown member gives an
// empty text.
std::string policyValueText(const Policy& p, std::string_view member) {
  if (member == kPreventSleep) return p.PreventSleep ? "yes" : "no";
  if (member == kOnBattery) return std::string(choiceText(p.OnBattery));
  if (member == kOnMetered) return std::string(choiceText(p.OnMetered));
  if (member == kMaxDefer) return std::to_string(p.MaxDeferHours);
  if (member == kUploadLimit) return std::to_string(p.UploadLimitKiB);
  if (member == kHookTimeout) return std::to_string(p.HookTimeoutMinutes);
  return {};
}

// Edits the parsed JSON rather than saving a loaded Config, because encode writes only the members
// it knows and would drop the rest. Unlike encode, it writes the policy even when it equals the
// defaults.
Status savePolicyTo(const Policy& p, const std::string& path) {
  // Loaded as agent.json first: a file the agent would refuse for anything but the policy that
  // is replaced here is not made into one it reads.
  if (auto loaded = loadFrom(path); !loaded && !loaded.error().is(ErrorKind::kInvalidPolicy)) {
    return loaded.error();
  }
  // Read again because the load above served only as a check and keeps no raw JSON.
  auto text = platform::readFile(path, kMaxFileBytes);
  if (!text) return text.error();
  auto v = json::decodeWhole(*text);
  if (!v) return v.error();
  // The member the reader would take: the exact name, else the first of another letter case.
  std::string key = "policy";
  // Reusing a key such as "Policy" replaces that member; adding "policy" beside it would leave the
  // old one in the file.
  if (!v->contains(key)) {
    for (const auto& item : v->items()) {
      // Equal length is checked first because std::equal reads as many characters from the item's
      // key as "policy" has, which would run past the end of a shorter one.
      if (item.key().size() == key.size() &&
          std::equal(key.begin(), key.end(), item.key().begin(), [](char a, char b) {
            // Only the file's letter is folded, since "policy" is already in lower case.
            return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
          })) {
        key = item.key();
        break;
      }
    }
  }
  (*v)[key] = encodePolicy(p);
  // Same layout and file mode as saveTo, so either way of writing leaves the same kind of file.
  return platform::replaceFile(path, json::encodeIndented(*v) + "\n", 0600);
}

}  // namespace ivra::config
