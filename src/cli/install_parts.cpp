// The small functions only the install command uses.
#include <absl/strings/ascii.h>
#include <absl/strings/str_split.h>
#include <fmt/format.h>

#include <optional>
#include <ostream>

#include "agent/status_record.h"
#include "cli/flags.h"
#include "cli/install.h"
#include "config/config.h"
#include "platform/console.h"
#include "platform/defaults.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/self.h"
#include "util/printable.h"

namespace ivra::cli {
namespace {

// Only the route towards it is consulted and no datagram is sent, so any publicly routed
// address serves when the server URL names no usable host.
constexpr const char* kFallbackHost = "1.1.1.1";
constexpr const char* kFallbackPort = "80";

}  // namespace

std::optional<HostPort> hostPortOf(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos || scheme == 0) return std::nullopt;
  std::string rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // This must follow the cut above, or an "@" inside a path or query would be taken for the end of
  // a user part.
  if (auto at = rest.rfind('@'); at != std::string::npos) rest.erase(0, at + 1);
  HostPort hp;
  if (!rest.empty() && rest[0] == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) return std::nullopt;
    hp.host = rest.substr(1, close - 1);
    std::string tail = rest.substr(close + 1);
    if (!tail.empty()) {
      // Only a port may follow the closing bracket: "[::1]x" is refused.
      if (tail[0] != ':') return std::nullopt;
      hp.port = tail.substr(1);
    }
  } else {
    // Without a colon, npos makes the substr below take the whole rest as host, and the port stays
    // empty.
    auto colon = rest.rfind(':');
    hp.host = rest.substr(0, colon);
    if (colon != std::string::npos) hp.port = rest.substr(colon + 1);
  }
  for (char c : hp.port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return hp;
}

std::string sourceIP(const std::string& serverURL) {
  auto hp = hostPortOf(serverURL);
  if (!hp || hp->host.empty()) return platform::udpSourceAddress(kFallbackHost, kFallbackPort);
  // The port only completes the address for the route lookup, so 443 stands in when the URL names
  // none.
  return platform::udpSourceAddress(hp->host, hp->port.empty() ? "443" : hp->port);
}

std::vector<std::string> splitPaths(const std::string& text) {
  std::vector<std::string> out;
  // "/a, ,/b," yields "/a" and "/b". A comma cannot be escaped, so a path containing one is split.
  for (const std::string& piece : std::vector<std::string>(absl::StrSplit(text, ','))) {
    if (std::string path = trimSpace(piece); !path.empty()) out.push_back(std::move(path));
  }
  return out;
}

Result<std::string> readSecret(const std::string& label, std::ostream& out) {
  auto line = platform::readLineNoEcho([&] { out << label << std::flush; });
  // Printed before the result is checked, so that an error message also starts on its own line.
  out << "\n" << std::flush;
  if (!line) return line.error();
  return trimSpace(*line);
}

Result<std::string> passwordFromFile(std::string text, std::string_view source) {
  // "\r\n" is tested first, since the "\n" branch alone would leave the "\r" in the password. Only
  // one line end goes: "pw\n\n" becomes "pw\n".
  if (text.ends_with("\r\n")) {
    text.resize(text.size() - 2);
  } else if (text.ends_with('\n')) {
    text.pop_back();
  }
  // Checked after the line end is dropped, so a file holding just a newline counts as empty too.
  if (text.empty()) return Error(fmt::format("password file {} is empty", source));
  return text;
}

Result<GivenPassword> givenPassword(const Flags& flags) {
  using Way = GivenPassword::Way;
  const std::string flag = flags.get("password");
  const std::string file = flags.get("password-file");
  const std::string env = platform::getEnv(kPasswordEnv);
  std::vector<std::string> ways;
  if (!flag.empty()) ways.push_back("--password");
  if (!file.empty()) ways.push_back("--password-file");
  if (!env.empty()) ways.push_back(kPasswordEnv);
  // This comes before the variable is removed: when the ways conflict, the environment is left as
  // it was.
  if (ways.size() > 1) {
    return Error(fmt::format("the admin password was given {} ways ({}); give it one way only",
                             ways.size(), fmt::join(ways, ", ")));
  }
  // At most one of the three is set from here on, so the order of these tests does not change the
  // result.
  if (!flag.empty()) return GivenPassword{Way::kFlag, flag};
  if (!env.empty()) {
    // Taken, not left behind for restic and the service manager's tools, which install starts.
    platform::removeEnv(kPasswordEnv);
    return GivenPassword{Way::kEnv, env};
  }
  if (file.empty()) return GivenPassword{};
  // Standard input is not touched here; the caller sees kStdin and reads the password itself.
  if (file == "-") return GivenPassword{Way::kStdin, {}};
  // Bounded like a line of standard input: a password is never near it, and a device without
  // end (/dev/zero) must not fill the memory.
  auto text = platform::readFile(file, kMaxInputLine);
  if (!text) return Error::wrap("cannot read the password file", text.error());
  auto password = passwordFromFile(std::move(*text), file);
  if (!password) return password.error();
  return GivenPassword{Way::kFile, std::move(*password)};
}

std::string passwordFileWarning(const std::string& path) {
  if (path == "-") return {};
  const std::optional<int> mode = platform::modeReadableByOthers(path);
  if (!mode) return {};
  return fmt::format(
      "warning: the password file {} may be read by other users (mode {:04o}); make it readable "
      "by its owner only (chmod 600)\n",
      printable(path), *mode);
}

std::int64_t runningAgentPid() {
  auto text = platform::readFile(agent::statusRecordPath(config::BaseDir()), config::kMaxFileBytes);
  if (!text) return 0;
  auto record = agent::decodeStatusRecord(*text);
  if (!record || record->pid == 0 || record->stopped) return 0;
  // A record left by an agent that ended without marking it stopped may hold a process id the
  // system has since given to this very process, which is not a running agent.
  if (record->pid == platform::currentPid() || !platform::processAlive(record->pid)) return 0;
  return record->pid;
}

Result<std::string> normalizeFingerprint(std::string_view given) {
  std::string out;
  for (char c : given) {
    if (c == ':') continue;
    if (!absl::ascii_isxdigit(static_cast<unsigned char>(c))) {
      // Emptying the result makes the length check below fail, so a bad character and a wrong
      // length share one error.
      out.clear();
      break;
    }
    out += absl::ascii_tolower(static_cast<unsigned char>(c));
  }
  // Counted without colons: 32 pairs joined by 31 colons are 95 characters and still give 64
  // digits.
  if (out.size() != 64) {
    return Error(fmt::format(
        "--fingerprint: expected the SHA-256 fingerprint as 64 hexadecimal digits, got {}",
        quoteText(given)));
  }
  return out;
}

}  // namespace ivra::cli
