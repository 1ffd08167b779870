#include <fmt/format.h>

#include <cctype>
#include <filesystem>
#include <ostream>
#include <vector>

#include "api/client.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "config/config.h"
#include "platform/fs.h"
#include "service/service.h"
#include "util/printable.h"
#include "util/timing.h"

namespace ivra::cli {

Status leaveServer(const api::Client& client, std::chrono::milliseconds deadline) {
  Context ctx = Context::background().withTimeout(deadline);
  auto reply = client.doRequest(ctx, "POST", "/_ivra/leave", json::Sorted::object());
  if (!reply) return reply.error();
  if (reply->statusCode < 200 || reply->statusCode > 299) {
    return Error(fmt::format("leave: {}", reply->status));
  }
  return OkStatus();
}

Status leaveServer(const Registration& r, std::chrono::milliseconds deadline) {
  auto client = api::Client::New(r.cfg, r.pem);
  if (!client) return client.error();
  return leaveServer(**client, deadline);
}

std::string leftBehind(const config::Config& cfg) {
  const std::string& server = cfg.ServerURL.empty() ? cfg.WriteBaseURL : cfg.ServerURL;
  return fmt::format("client {} stays registered on the server {}: remove it there",
                     printable(cfg.ClientID), printable(server));
}

Deregistration deregister(Console& console) {
  auto cfg = config::Load();
  if (!cfg) return Deregistration::kNotEnrolled;
  auto client = api::Client::New(*cfg);
  // Without a client id there is nothing to name, and nothing the server would know it by.
  if (!client && cfg->ClientID.empty()) return Deregistration::kNotEnrolled;
  Status st = client ? leaveServer(**client, Timing{}.leaveDeadline) : Status(client.error());
  if (!st) {
    console.err << "warning: server deregistration failed: " << printable(st.error().message())
                << "; " << leftBehind(*cfg) << "\n";
    return Deregistration::kFailed;
  }
  console.out << "Deregistered on the server.\n";
  return Deregistration::kDone;
}

namespace {

// The folder above the data directory ($ProgramData/Ivra) goes too once nothing else is in it;
// anything in it (another of the maker's programs) keeps it.
void removeEmptyParent(const std::string& base) {
  const std::string parent = std::filesystem::path(base).parent_path().string();
  auto info = platform::statNoFollow(parent);
  if (!info || !info->exists || !info->isDir || info->isSymlink) return;
  std::error_code ec;
  if (std::filesystem::is_empty(parent, ec) && !ec) std::filesystem::remove(parent, ec);
}

// What leave and uninstall find before they change anything: whether the machine is enrolled
// here; a user who may not read agent.json is refused at once, before a question or a change.
Result<bool> enrolledHere() {
  auto cfg = config::Load();
  if (cfg) return true;
  if (auto denied = deniedConfig(cfg.error())) return *denied;
  return !cfg.error().is(ErrorKind::kNotFound);
}

// "Service removed and local data deleted." and the like: what was done, nothing more.
std::string whatWasDone(Deregistration d, const Wiped& w) {
  if (d == Deregistration::kDone && w.service) {
    return "Deregistered, service removed and local data deleted.\n";
  }
  std::vector<std::string> done;
  if (d == Deregistration::kDone) done.push_back("deregistered");
  if (w.service) done.push_back("service removed");
  done.push_back("local data deleted");
  std::string line;
  for (std::size_t i = 0; i < done.size(); ++i) {
    if (i > 0) line += i + 1 == done.size() ? " and " : ", ";
    line += done[i];
  }
  line[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[0])));
  return line + ".\n";
}

}  // namespace

Wiped wipe(Console& console, const std::function<Status()>& uninstallService) {
  Wiped w;
  if (Status st = uninstallService(); !st) {
    console.err << "warning: service uninstall failed: " << printable(st.error().message()) << "\n";
  } else {
    w.service = true;
  }
  const std::string base = config::BaseDir();
  if (Status st = platform::removeTree(base); !st) {
    w.data = Error(fmt::format("could not remove data dir: {}; what is left of it stays in {}",
                               st.error().message(), base));
  } else {
    removeEmptyParent(base);
  }
  return w;
}

Status cmdLeave(const std::vector<std::string>& args, Console& console) {
  Flags flags = parseFlags(args);
  auto enrolled = enrolledHere();
  if (!enrolled) return enrolled.error();
  if (!*enrolled) {
    console.out << "This machine is not enrolled (" << printable(config::ConfigPath())
                << " does not exist): there is no client to deregister.\n";
  } else if (!truthy(flags.get("force"))) {
    ConsoleReader reader(console.in);
    std::string answer =
        prompt(reader, "Deregister this device and delete all local data? [y/N]: ", console.out);
    if (reader.endedEmpty()) {
      console.out << "\n";  // the question's line ends before the error
      return Error(
          "no answer to the confirmation (standard input ended); use --force to leave without "
          "a question");
    }
    if (!answeredYes(answer)) return Error("aborted by operator");
  }
  auto data = platform::statNoFollow(config::BaseDir());
  const bool hadData = !data || data->exists;
  Deregistration d = deregister(console);
  Wiped w = wipe(console);
  if (!w.data) return w.data;
  // Never enrolled and nothing here: the line above said all there is.
  if (d != Deregistration::kNotEnrolled || hadData || !w.service) console.out << whatWasDone(d, w);
  return OkStatus();
}

Status cmdUninstall(Console& console) {
  auto enrolled = enrolledHere();
  if (!enrolled) return enrolled.error();
  deregister(console);
  return wipe(console).data;
}

}  // namespace ivra::cli
