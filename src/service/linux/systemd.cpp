#include "service/linux/systemd.h"

#include <chrono>
#include <string_view>

#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "service/service.h"
#include "util/context.h"

namespace ivra::service {
namespace {

// systemctl stop waits for the service to end (systemd's own stop timeout is 90 s by default).
constexpr auto kSystemctlTimeout = std::chrono::minutes(3);

bool hasControlChar(std::string_view s) {
  for (char c : s) {
    // Where char is signed, bytes from 0x80 up are negative and would pass as below 0x20; the cast
    // keeps UTF-8 paths and values acceptable.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

// "%" starts a specifier anywhere in a unit.
std::string escapeSpecifiers(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Doubling makes the sign literal: "50%" is written as "50%%" and read back as "50%".
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// A quoted value with C-style escapes, as Environment= reads it.
std::string doubleQuoted(std::string_view s) {
  // Wraps the value and puts a backslash before each quote and backslash, so a"b becomes "a\"b".
  // Line breaks pass through unchanged, so the caller must have refused control characters
  // already.
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The executable of ExecStart=. systemd takes it literally (no "$" expansion there) and refuses
// to run a path holding quotes, backslashes or control characters at all, so those are refused
// here, before anything is written; blanks are quoted.
Result<std::string> executableWord(const std::string& path) {
  if (path.empty() || path.front() != '/') {
    return Error("service executable path is not absolute: \"" + path + "\"");
  }
  if (hasControlChar(path) || path.find_first_of("\"'\\") != std::string::npos) {
    return Error(
        "service executable path holds a character systemd does not accept (a quote, a "
        "backslash or a control character)");
  }
  std::string word = escapeSpecifiers(path);
  // Plain quotes are enough here because the check above let no quote or backslash through:
  // /opt/my app/x%y becomes "/opt/my app/x%%y".
  if (word.find(' ') != std::string::npos) word = "\"" + word + "\"";
  return word;
}

// Accepts ASCII letters, digits and underscores, with no digit first. A "=" in the name would move
// the point where systemd splits name from value.
bool validName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> findSystemctl(const SystemdOptions& options) {
  return platform::lookPath(options.systemctl.empty() ? "systemctl" : options.systemctl);
}

// Folds program output into one line for an error message: trailing blanks and carriage returns
// go, empty lines are dropped, and the rest is joined, so "a\r\n\nb \n" gives "a; b".
std::string oneLine(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  // After a final line break start equals the size; substr still allows that and yields an empty
  // last line, which is skipped.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.empty()) out += (out.empty() ? "" : "; ") + std::string(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Runs one systemctl command to its end. Errors carry the command as typed, such as "systemctl
// enable ivra-agent.service", so the caller can return them unchanged.
Status runSystemctl(const std::string& program, std::vector<std::string> args) {
  std::string what = "systemctl";
  for (const std::string& a : args) what += " " + a;
  platform::ProcessIO io;
  // Merged, so that what systemctl prints on standard error is in the output quoted below.
  io.stderrMode = platform::StderrMode::kMerge;
  Context ctx = Context::background().withTimeout(kSystemctlTimeout);
  platform::ProcessSpec procSpec;
  procSpec.program = program;
  procSpec.args = std::move(args);
  auto outcome = platform::runProcess(ctx, procSpec, io);
  if (!outcome) return Error::wrap(what, outcome.error());
  if (!outcome->success()) {
    std::string message = what + ": " + outcome->describe();
    if (std::string said = oneLine(outcome->out); !said.empty()) message += ": " + said;
    return Error(message);
  }
  return OkStatus();
}

std::string unitPath(const SystemdOptions& options) {
  return platform::posixJoin({options.unitDir, kUnitName});
}

// Where systemctl enable links the unit, following the WantedBy= line that unitText writes.
std::string wantsLinkPath(const SystemdOptions& options) {
  return platform::posixJoin({options.unitDir, "multi-user.target.wants", kUnitName});
}

// What the service may do. The agent backs up any path and restores anywhere, with owners,
// modes, special files and extended attributes, so nothing here changes what it sees of the file
// system; everything that reading, restoring and talking to the server do not need is taken away.
constexpr std::string_view kSandbox =
    "# The sandbox: the whole file system stays in view (backups read any path, restores write\n"
    "# anywhere); only what reading, restoring and the server connection need is kept.\n"
    "# Read any file and folder, write into any folder, set owners, modes, set-id bits, file\n"
    "# capabilities and device nodes as the snapshot holds them; every other capability goes.\n"
    "CapabilityBoundingSet=CAP_CHOWN CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH CAP_FOWNER CAP_FSETID "
    "CAP_MKNOD CAP_SETFCAP\n"
    "# Neither the agent nor restic gains privileges through set-id or file-capability programs.\n"
    "NoNewPrivileges=yes\n"
    "# /proc/sys and /sys stay readable but not writable; the kernel log is not ours to read.\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelLogs=yes\n"
    "# The control-group tree is read-only; the host name is read, never set.\n"
    "ProtectControlGroups=yes\n"
    "ProtectHostname=yes\n"
    "# No new namespaces, no realtime scheduling, no other execution domain.\n"
    "RestrictNamespaces=yes\n"
    "RestrictRealtime=yes\n"
    "LockPersonality=yes\n"
    "# Neither the agent nor restic makes code at run time.\n"
    "MemoryDenyWriteExecute=yes\n"
    "# Native system calls only, and none of the groups that neither program ever calls; with\n"
    "# the bounding set this keeps the clock and kernel modules out of reach too.\n"
    "SystemCallArchitectures=native\n"
    "SystemCallFilter=~@clock @cpu-emulation @debug @module @mount @obsolete @raw-io @reboot "
    "@swap\n"
    "SystemCallErrorNumber=EPERM\n"
    "# The server and the release download (IPv4, IPv6), the name resolver (local sockets, and\n"
    "# netlink for the machine's own addresses).\n"
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
    "# The kernel keyring of the service is its own.\n"
    "KeyringMode=private\n"
    "# Files the agent creates are its own alone; restic restores each file's recorded mode.\n"
    "UMask=0077\n"
    "# No core dump: the agent and restic hold the repository password in memory.\n"
    "LimitCORE=0\n";

}  // namespace

Result<std::string> unitText(const std::string& exePath,
                             const std::vector<std::pair<std::string, std::string>>& environment) {
  Result<std::string> exe = executableWord(exePath);
  if (!exe) return exe.error();
  std::string env;
  for (const auto& [name, value] : environment) {
    if (!validName(name)) return Error("invalid environment variable name for the service");
    if (hasControlChar(value)) {
      return Error("value of " + name + " for the service holds a control character");
    }
    env += "Environment=" + doubleQuoted(escapeSpecifiers(name + "=" + value)) + "\n";
  }

  std::string text;
  text += "# ";
  text += kServiceName;
  text += ": ";
  text += kDescription;
  text += "\n# Written by \"ivra-agent install\"; \"ivra-agent uninstall\" removes it.\n";
  text += "[Unit]\n";
  text += "Description=";
  text += kDisplayName;
  text += "\n";
  text += "Wants=network-online.target\n";
  text += "After=network-online.target\n";
  text += "\n[Service]\n";
  text += "Type=simple\n";
  text += std::string("Environment=") + kServiceEnvVar + "=1\n";
  text += env;
  text += "ExecStart=" + *exe + " run\n";
  // A stop the agent reported (any exit status) stays stopped; a crash or a kill is restarted.
  text += "Restart=on-abnormal\n";
  text += "RestartSec=10\n";
  text += "KillSignal=SIGTERM\n";
  // With the CPU and I/O controllers on, the service's group competes with the users' slices
  // by weight (100 each) before restic's own low priority counts inside it; the agent itself
  // needs almost nothing, and a backup is the machine's least urgent work.
  text += "CPUWeight=20\n";
  text += "IOWeight=20\n";
  text += kSandbox;
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

Status installUnit(const std::string& exePath, const SystemdOptions& options) {
  Result<std::string> systemctl = findSystemctl(options);
  if (!systemctl) return Error::wrap("systemd is not available", systemctl.error());
  Result<std::string> text = unitText(exePath, options.environment);
  if (!text) return text.error();
  if (Status s = platform::replaceFile(unitPath(options), *text, 0644); !s) return s;
  // Must precede the restart: until it reloads, systemd goes on using the unit it read earlier.
  if (Status s = runSystemctl(*systemctl, {"daemon-reload"}); !s) return s;
  if (Status s = runSystemctl(*systemctl, {"enable", kUnitName}); !s) return s;
  // Restart also starts a unit that is not running, so a first install and a replacement take the
  // same path.
  return runSystemctl(*systemctl, {"restart", kUnitName});
}

Status uninstallUnit(const SystemdOptions& options) {
  const std::string path = unitPath(options);
  Result<platform::FileInfo> info = platform::statNoFollow(path);
  if (!info) return info.error();
  // Checked before systemctl is looked for, so a machine without the unit succeeds whether or not
  // it has systemd.
  if (!info->exists) return OkStatus();

  Result<std::string> systemctl = findSystemctl(options);
  // Stopping and disabling come while the unit file still exists. Their results are dropped so
  // that a failure in either cannot keep the file from being removed.
  if (systemctl) {
    (void)runSystemctl(*systemctl, {"stop", kUnitName});
    (void)runSystemctl(*systemctl, {"disable", kUnitName});
  }
  // disable removes this link; without a running systemd it may not have.
  if (auto link = platform::statNoFollow(wantsLinkPath(options)); link && link->isSymlink) {
    (void)platform::removeTree(wantsLinkPath(options));
  }
  // Held rather than returned at once, so that the reload runs even when the removal failed.
  Status removed = platform::removeTree(path);
  if (systemctl) (void)runSystemctl(*systemctl, {"daemon-reload"});
  return removed;
}

long runningPid(const SystemdOptions& options) {
  Result<std::string> systemctl = findSystemctl(options);
  if (!systemctl) return 0;
  platform::ProcessIO io;
  Context ctx = Context::background().withTimeout(kSystemctlTimeout);
  platform::ProcessSpec procSpec;
  procSpec.program = *systemctl;
  procSpec.args = {"show", "--property=MainPID", "--value", kUnitName};
  auto outcome = platform::runProcess(ctx, procSpec, io);
  if (!outcome || !outcome->success()) return 0;
  long pid = 0;
  for (char c : oneLine(outcome->out)) {
    if (c < '0' || c > '9' || pid > 1'000'000'000) return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

Result<bool> restartUnitIfActive(const SystemdOptions& options) {
  Result<std::string> systemctl = findSystemctl(options);
  if (!systemctl) return false;
  if (!runSystemctl(*systemctl, {"is-active", "--quiet", kUnitName})) return false;
  if (Status st = runSystemctl(*systemctl, {"restart", kUnitName}); !st) return st.error();
  return true;
}

// An exact comparison: an unset variable read as empty, "0", "true" and "1 " all count as no.
bool isServiceMarker(const std::string& value) { return value == "1"; }

}  // namespace ivra::service
