#include "platform/access_list.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace ivra::platform {
namespace {

constexpr std::string_view kSystem = "S-1-5-18";
constexpr std::string_view kAdministrators = "S-1-5-32-544";
// NT SERVICE\TrustedInstaller, which owns what Windows itself installs.
constexpr std::string_view kTrustedInstaller =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

constexpr std::uint32_t kInheritOnly = 0x08;

// File and folder rights (the same bits mean both, by the object's kind).
constexpr std::uint32_t kWriteData = 0x2;   // a folder: create files
constexpr std::uint32_t kAppendData = 0x4;  // a folder: create folders
constexpr std::uint32_t kWriteEA = 0x10;
constexpr std::uint32_t kDeleteChild = 0x40;  // a folder: delete or rename any entry
constexpr std::uint32_t kWriteAttributes = 0x100;
constexpr std::uint32_t kDelete = 0x10000;      // delete or rename the object itself
constexpr std::uint32_t kWriteDac = 0x40000;    // change its access list
constexpr std::uint32_t kWriteOwner = 0x80000;  // take ownership

// What the generic rights stand for on files and folders.
std::uint32_t mapped(std::uint32_t mask) {
  constexpr std::uint32_t kMaximumAllowed = 0x02000000, kGenericAll = 0x10000000,
                          kGenericExecute = 0x20000000, kGenericWrite = 0x40000000,
                          kGenericRead = 0x80000000;
  std::uint32_t out = mask & 0x00FFFFFF;
  if ((mask & (kGenericAll | kMaximumAllowed)) != 0) out |= 0x1F01FF;
  if ((mask & kGenericWrite) != 0) out |= 0x120116;
  if ((mask & kGenericRead) != 0) out |= 0x120089;
  if ((mask & kGenericExecute) != 0) out |= 0x1200A0;
  return out;
}

// The rights that let their holder change what the object is in its role. Above the program's
// own folder only removing, renaming and taking over matter for a start the agent checks: a new
// entry beside the way to the program changes nothing on it (C:\ lets every user create
// folders), so creating stays allowed there, much as a sticky folder on POSIX. For what is started
// later unchecked, creating counts as well.
std::uint32_t changingRights(AccessRole role) {
  constexpr std::uint32_t kTakeOver = kDelete | kWriteDac | kWriteOwner;
  switch (role) {
    case AccessRole::kProgram:
      return kWriteData | kAppendData | kWriteEA | kWriteAttributes | kTakeOver;
    case AccessRole::kHoldingFolder:
      return kWriteData | kAppendData | kWriteEA | kDeleteChild | kWriteAttributes | kTakeOver;
    case AccessRole::kAboveFolder:
      return kDeleteChild | kTakeOver;
    case AccessRole::kAboveFolderLasting:
      return kWriteData | kAppendData | kDeleteChild | kTakeOver;
  }
  return 0;
}

std::string rightNames(std::uint32_t rights, AccessRole role) {
  const bool folder = role != AccessRole::kProgram;
  const struct {
    std::uint32_t bit;
    const char* file;
    const char* folder;
  } names[] = {
      {kWriteData, "write", "create files"},
      {kAppendData, "append", "create folders"},
      {kWriteEA | kWriteAttributes, "write attributes", "write attributes"},
      {kDeleteChild, "delete entries", "delete or rename entries"},
      {kDelete, "delete or rename", "delete or rename"},
      {kWriteDac, "change permissions", "change permissions"},
      {kWriteOwner, "take ownership", "take ownership"},
  };
  std::string out;
  for (const auto& n : names) {
    if ((rights & n.bit) == 0) continue;
    if (!out.empty()) out += ", ";
    out += folder ? n.folder : n.file;
  }
  return out;
}

std::string account(const std::string& sid) {
  static const std::array<std::pair<std::string_view, std::string_view>, 9> known = {{
      {"S-1-1-0", "Everyone"},
      {"S-1-3-0", "CREATOR OWNER"},
      {"S-1-3-4", "OWNER RIGHTS"},
      {"S-1-5-4", "INTERACTIVE"},
      {"S-1-5-7", "ANONYMOUS LOGON"},
      {"S-1-5-11", "Authenticated Users"},
      {"S-1-5-32-545", "Users"},
      {"S-1-5-32-546", "Guests"},
      {"S-1-5-32-547", "Power Users"},
  }};
  for (const auto& [s, name] : known) {
    if (s == sid) return fmt::format("{} ({})", name, sid);
  }
  return sid;
}

}  // namespace

Status judgeAccess(const SecurityDescription& sd, AccessRole role, const std::string& what,
                   const std::vector<std::string>& alsoTrusted) {
  auto trusted = [&](const std::string& sid) {
    return sid == kSystem || sid == kAdministrators || sid == kTrustedInstaller ||
           std::find(alsoTrusted.begin(), alsoTrusted.end(), sid) != alsoTrusted.end();
  };
  // The owner may always rewrite the list, whatever it says.
  if (sd.owner.empty() || !trusted(sd.owner)) {
    return Error(fmt::format("{} is owned by {}, not by Administrators, SYSTEM or TrustedInstaller",
                             what, sd.owner.empty() ? "nobody" : account(sd.owner)));
  }
  if (!sd.hasList) return Error(what + " has no access list, which lets everyone change it");
  const std::uint32_t changing = changingRights(role);
  for (const AccessEntry& e : sd.list) {
    // An inherit-only entry is for what is made inside, not for the object. CREATOR OWNER stands
    // for whoever creates an object and is taken as such anywhere it applies.
    if (!e.allow || (e.flags & kInheritOnly) != 0 || trusted(e.sid)) continue;
    if (std::uint32_t granted = mapped(e.mask) & changing; granted != 0) {
      return Error(fmt::format("{} can be changed by {}: its access list lets them {}", what,
                               account(e.sid), rightNames(granted, role)));
    }
  }
  return OkStatus();
}

Status judgeAdoption(const std::vector<FoundEntry>& entries, const std::string& top) {
  const std::string advice = fmt::format(
      ": another account may have put it there for the agent to run or to read; "
      "remove {} and install again",
      top);
  for (const FoundEntry& e : entries) {
    if (e.link) {
      return Error(e.path + " is a link or junction (a reparse point), which may lead anywhere" +
                   advice);
    }
    const std::string& owner = e.sd.owner;
    if (owner != kSystem && owner != kAdministrators && owner != kTrustedInstaller) {
      return Error(
          fmt::format("{} is owned by {}, not by Administrators, SYSTEM or "
                      "TrustedInstaller{}",
                      e.path, owner.empty() ? "nobody" : account(owner), advice));
    }
  }
  return OkStatus();
}

}  // namespace ivra::platform
