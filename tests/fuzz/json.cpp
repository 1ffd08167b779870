// Every reply record the agent decodes, read from the same bytes in strict and in lenient mode;
// and whatever decodes writes out again and reads back as the same value.
#include "util/json.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/records.h"
#include "check.h"
#include "enroll/enroll.h"
#include "schedule/settings.h"

namespace ivra {
namespace {

using json::Mode;

void roundTrip(const json::Value& v) {
  const std::string text = json::encode(v);
  auto again = json::decodeWhole(text);
  FUZZ_CHECK(again.ok() && *again == v);
  // Only white space may follow a whole document; the first value ends where the text did.
  FUZZ_CHECK(!json::decodeWhole(text + "x").ok() && !json::decodeWhole(text + "]").ok());
  auto first = json::decodeFirst(text + "]");
  FUZZ_CHECK(first.ok() && *first == v);
  auto indented = json::decodeWhole(json::encodeIndented(v) + "\n");
  FUZZ_CHECK(indented.ok() && *indented == v);
  // The same value written as a map: keys sorted, nothing lost.
  const json::Sorted sorted(v);
  auto fromMap = json::decodeWhole(json::encode(sorted));
  FUZZ_CHECK(fromMap.ok() && json::Sorted(*fromMap) == sorted);
}

bool sameCommands(const std::vector<api::Command>& a, const std::vector<api::Command>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].ID != b[i].ID || a[i].Command != b[i].Command || a[i].Params != b[i].Params) {
      return false;
    }
  }
  return true;
}

bool sameSchedule(const api::ScheduleReply& a, const api::ScheduleReply& b) {
  if (a.RepoNs != b.RepoNs || a.Timezone != b.Timezone || a.BackupPaths != b.BackupPaths ||
      a.Settings.has_value() != b.Settings.has_value()) {
    return false;
  }
  if (!a.Settings) return true;
  const auto& x = *a.Settings;
  const auto& y = *b.Settings;
  return x.Weekdays == y.Weekdays && x.BackupTime == y.BackupTime && x.Holidays == y.Holidays &&
         x.ContinuousEnabled == y.ContinuousEnabled &&
         x.DailyAlternateEnabled == y.DailyAlternateEnabled &&
         x.WeeklyAlternateEnabled == y.WeeklyAlternateEnabled &&
         x.MonthlyEnabled == y.MonthlyEnabled;
}

// Every record decoded from one value in one mode, each with its own outcome.
struct Records {
  api::ScheduleReply schedule;
  std::vector<api::Command> commands;
  api::StartResult start;
  api::RepoMount mount;
  schedule::Settings settings;
  enroll::Identity identity;
  enroll::Bundle bundle;
  bool flag = false;
  bool scheduleOK, commandsOK, startOK, mountOK, settingsOK, identityOK, bundleOK, flagOK;

  Records(const json::Value& v, Mode m)
      : scheduleOK(api::decodeScheduleReply(v, m, schedule).ok()),
        commandsOK(api::decodeCommandList(v, m, commands).ok()),
        startOK(api::decodeStartResult(v, m, start).ok()),
        mountOK(api::decodeRepoMount(v, m, mount).ok()),
        settingsOK(schedule::decodeSettings(v, m, settings).ok()),
        identityOK(enroll::detail::decodeIdentity(v, m, identity).ok()),
        bundleOK(enroll::detail::decodeBundle(v, m, bundle).ok()),
        flagOK(json::decodeRecord(v, m, {json::field("waiting", flag)}).ok()) {
    for (const auto& c : commands) roundTrip(c.Params);
  }

  bool allOK() const {
    return scheduleOK && commandsOK && startOK && mountOK && settingsOK && identityOK && bundleOK &&
           flagOK;
  }
};

}  // namespace
}  // namespace ivra

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ivra;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto first = json::decodeFirst(body);
  auto whole = json::decodeWhole(body);
  // A document that is whole is also the first value of itself.
  if (whole.ok()) FUZZ_CHECK(first.ok() && *first == *whole);
  if (!first.ok()) return 0;
  roundTrip(*first);

  const Records lenient(*first, Mode::kLenient);
  FUZZ_CHECK(lenient.allOK());  // lenient decoding never fails
  // Where strict decoding accepts a record, lenient decoding reads the same.
  const Records strict(*first, Mode::kStrict);
  if (strict.commandsOK) FUZZ_CHECK(sameCommands(strict.commands, lenient.commands));
  if (strict.scheduleOK) FUZZ_CHECK(sameSchedule(strict.schedule, lenient.schedule));
  if (strict.startOK) {
    FUZZ_CHECK(strict.start.JobID == lenient.start.JobID &&
               strict.start.RepoPath == lenient.start.RepoPath &&
               strict.start.Waiting == lenient.start.Waiting);
  }
  if (strict.bundleOK) {
    FUZZ_CHECK(strict.bundle.OK == lenient.bundle.OK &&
               strict.bundle.ClientID == lenient.bundle.ClientID &&
               strict.bundle.CertPem == lenient.bundle.CertPem &&
               strict.bundle.RepoURL == lenient.bundle.RepoURL);
  }
  if (strict.identityOK) FUZZ_CHECK(strict.identity.Product == lenient.identity.Product);
  return 0;
}
