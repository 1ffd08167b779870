#include "cli/install.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <ostream>
#include <utility>

#include "api/client.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/policy_flags.h"
#include "config/config.h"
#include "enroll/enroll.h"
#include "platform/acl.h"
#include "platform/console.h"
#include "platform/defaults.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "restic/provision.h"
#include "service/service.h"
#include "util/printable.h"
#include "util/timing.h"

namespace ivra::cli {
namespace {

// A question of install. An answer beyond the line bound fails install: what follows it on
// standard input could no longer be told apart from the next answers.
Result<std::string> ask(ConsoleReader& reader, std::string_view label, std::ostream& out) {
  std::string answer = prompt(reader, label, out);
  if (reader.overlong()) {
    return Error(fmt::format("standard input: an answer longer than {} bytes", kMaxInputLine));
  }
  return answer;
}

// The server URL from the flags, asking for what is missing.
Result<std::string> settleServerURL(const Flags& flags, ConsoleReader& reader, std::ostream& out) {
  std::string url = trimSpace(flags.get("server"));
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.empty()) {
    std::string scheme = firstNonEmpty({flags.get("proto"), "https"});
    std::string host = flags.get("ip");
    if (host.empty()) {
      auto answer = ask(reader, "Server IP/host: ", out);
      if (!answer) return answer.error();
      host = *answer;
    }
    std::string port = flags.get("port");
    if (port.empty()) {
      auto answer = ask(reader, "Port: ", out);
      if (!answer) return answer.error();
      port = firstNonEmpty({*answer, "8000"});
    }
    url = fmt::format("{}://{}:{}", scheme, host, port);
  }
  if (url.rfind("http", 0) != 0) url = "https://" + url;
  return url;
}

// The rest of standard input as the password, after the answers to the questions before.
Result<std::string> passwordFromStdin(ConsoleReader& reader) {
  std::string text, line;
  bool more = true;
  while (more) {
    more = reader.readLine(line);
    if (reader.overlong() || text.size() + line.size() > kMaxInputLine) {
      return Error(
          fmt::format("password file - (standard input): more than {} bytes", kMaxInputLine));
    }
    text += line;
  }
  return passwordFromFile(std::move(text), "- (standard input)");
}

// Every agent.json install writes must be one the agent can load back: a reply within its own
// limit can still make a larger file (the repository URL is kept twice, and escaping grows it).
Status checkLoadable(const config::Config& cfg) {
  const std::size_t size = config::encode(cfg).size();
  if (size <= config::kMaxFileBytes) return OkStatus();
  return Error(fmt::format(
      "the enrollment reply would make an agent.json of {} bytes, more than the {} the agent "
      "reads back",
      size, config::kMaxFileBytes));
}

Status saveLoadable(const config::Config& cfg) {
  if (Status st = checkLoadable(cfg); !st) return st;
  return config::Save(cfg);
}

// The enrollment install replaces, with its key and certificates as read at install's start;
// nothing when the machine was not enrolled.
struct Replaced {
  Registration reg;
  Status readable;  // whether its key and certificates could be read
};
std::optional<Replaced> replacedRegistration(const EnrollmentSnapshot& before) {
  if (!before.enrolled) return std::nullopt;
  Replaced r{{before.cfg, {}}, OkStatus()};
  const std::pair<const std::string*, std::string*> wanted[] = {
      {&before.cfg.CertPath, &r.reg.pem.cert},
      {&before.cfg.KeyPath, &r.reg.pem.key},
      {&before.cfg.CAPath, &r.reg.pem.ca}};
  for (const auto& want : wanted) {
    const std::string* path = want.first;
    std::string* into = want.second;
    auto f = std::find_if(before.files.begin(), before.files.end(),
                          [&](const EnrollmentSnapshot::File& x) { return x.path == *path; });
    if (f == before.files.end() || !f->data) {
      r.readable = Error(fmt::format("read {}: not readable at install's start", *path));
      break;
    }
    *into = *f->data;
  }
  return r;
}

// Best effort and quick: the new enrollment is already in place whatever the old server says.
constexpr std::chrono::seconds kRetireDeadline{10};

// Deregisters the client a new enrollment replaces, with its own certificate. A failure (an
// expired or refused certificate, no server) is a warning naming the client left registered.
void retire(const std::optional<Replaced>& previous, const std::string& newClientID,
            Console& console) {
  if (!previous) return;
  const config::Config& old = previous->reg.cfg;
  // A server may enroll the machine anew under its old id; deregistering that would undo the
  // enrollment just made.
  if (old.ClientID.empty() || old.ClientID == newClientID) return;
  Status st = previous->readable;
  if (st) st = leaveServer(previous->reg, kRetireDeadline);
  if (st) {
    console.out << "Deregistered the replaced client " << printable(old.ClientID)
                << " on the server.\n";
  } else {
    console.err << "warning: could not deregister the client this enrollment replaces: "
                << printable(st.error().message()) << "; " << leftBehind(old) << "\n";
  }
}

struct StateFiles {
  std::string key, cert, ca, pem;
};

Result<StateFiles> writeStateFiles(const enroll::KeyAndRequest& kr, const enroll::Bundle& b) {
  const std::string& dir = config::StateDir();
  if (Status st = platform::makeDirs(dir, 0700); !st) return st.error();
  // The folder holds the private key: only the machine's administrators may open it.
  if (Status st = platform::protectStateDir(dir); !st) return st.error();
  StateFiles f{platform::joinPath({dir, "client.key"}), platform::joinPath({dir, "client.crt"}),
               platform::joinPath({dir, "ivra-mtls-ca.crt"}),
               platform::joinPath({dir, "client.pem"})};
  // The key's begin line must start a line of its own for the combined file to be usable.
  std::string pem = b.CertPem;
  if (!pem.empty() && pem.back() != '\n') pem += '\n';
  pem += kr.KeyPem;
  const struct {
    const std::string& path;
    const std::string& data;
    int mode;
  } files[] = {
      {f.key, kr.KeyPem, 0600},
      {f.cert, b.CertPem, 0644},
      {f.ca, b.CaPem, 0644},
      {f.pem, pem, 0600},
  };
  for (const auto& file : files) {
    if (Status st = platform::replaceFile(file.path, file.data, file.mode); !st) {
      return st.error();
    }
  }
  return f;
}

// What install settles before it asks anything: how the password comes, and a fingerprint given
// ahead (checked for its form before the server is contacted).
struct Ahead {
  GivenPassword password;
  std::optional<std::string> pinned;
};
Result<Ahead> settleAhead(const Flags& flags, Console& console) {
  // A password file that cannot be used fails before any question is asked.
  auto given = givenPassword(flags);
  if (!given) return given.error();
  if (given->way == GivenPassword::Way::kFlag) console.err << kPasswordFlagWarning << std::flush;
  if (given->way == GivenPassword::Way::kFile) {
    if (std::string w = passwordFileWarning(flags.get("password-file")); !w.empty()) {
      console.err << w << std::flush;
    }
  }
  Ahead ahead{std::move(*given), std::nullopt};
  if (const std::string fp = flags.get("fingerprint"); !fp.empty()) {
    auto normal = normalizeFingerprint(fp);
    if (!normal) return normal.error();
    ahead.pinned = std::move(*normal);
  }
  // An agent that cannot become the service is refused before any question or contact, rather
  // than after the server enrolled the machine.
  if (!truthy(flags.get("no-service"))) {
    if (Status st = service::CheckServiceProgram(); !st) return st.error();
  }
  return ahead;
}

// An agent running on this data directory keeps the enrollment it started with: said before any
// question, so that the administrator knows what the new enrollment means for it.
void tellRunningAgent(std::int64_t pid, bool withService, Console& console) {
  if (pid == 0) return;
  if (withService && pid == service::RunningPid()) {
    console.out << fmt::format(
        "An agent runs on this machine as the service (pid {}): install restarts it with the new "
        "enrollment.\n",
        pid);
    return;
  }
  console.out << fmt::format(
      "An agent runs on this machine (pid {}): it must be restarted to use the new enrollment.\n",
      pid);
}

// Fetches the server's identity, shows its fingerprint and has it trusted: by the fingerprint
// given ahead, by --yes, or by the administrator's answer.
Result<enroll::Identity> trustServer(const std::string& url, const Ahead& ahead, const Flags& flags,
                                     ConsoleReader& reader, std::ostream& out) {
  auto identity = enroll::FetchIdentity(url);
  if (!identity) return Error::wrap(fmt::format("cannot reach server {}", url), identity.error());
  if (identity->Product != "ivra-kestle") {
    return Error(
        fmt::format("not an IVRA Kestle server (product={})", quoteText(identity->Product)));
  }
  // The server's own texts are shown escaped: a version holding a carriage return or terminal
  // controls could otherwise hide the fingerprint line below and show a false one.
  out << "Server: IVRA Kestle " << printable(identity->Version) << "\n"
      << "TLS certificate fingerprint (SHA-256): " << printable(identity->Fingerprint) << "\n";
  if (ahead.pinned) {
    // Unattended and still pinned: the fingerprint shown must be the one given, or nothing,
    // least of all the administrator's credentials, is sent.
    if (*ahead.pinned != identity->Fingerprint) {
      return Error(fmt::format(
          "the server's certificate fingerprint {} is not the one given with --fingerprint ({})",
          printable(identity->Fingerprint), *ahead.pinned));
    }
  } else if (!truthy(flags.get("yes"))) {
    auto answer = ask(reader, "Trust this server? [y/N]: ", out);
    if (!answer) return answer.error();
    if (reader.endedEmpty()) {
      out << "\n";  // the question's line ends before the error
      return Error(
          "no answer to the trust question (standard input ended); use --fingerprint for "
          "unattended installs");
    }
    if (!answeredYes(*answer)) return Error("aborted by operator");
  }
  return identity;
}

struct Credentials {
  std::string username, password;
};
Result<Credentials> credentials(const Flags& flags, GivenPassword given, ConsoleReader& reader,
                                std::ostream& out) {
  Credentials c{flags.get("username"), std::move(given.value)};
  if (c.username.empty()) {
    auto answer = ask(reader, "Admin username: ", out);
    if (!answer) return answer.error();
    c.username = *answer;
  }
  if (given.way == GivenPassword::Way::kStdin) {
    auto read = passwordFromStdin(reader);
    if (!read) return read.error();
    c.password = std::move(*read);
  } else if (given.way == GivenPassword::Way::kNone) {
    auto secret = readSecret("Admin password: ", out);
    if (!secret) {
      if (!platform::stdinIsConsole()) {
        return Error(fmt::format(
            "cannot ask for the admin password: standard input is not a terminal; give it with "
            "--password-file or {}",
            kPasswordEnv));
      }
      return secret.error();
    }
    c.password = *secret;
  }
  if (c.username.empty() || c.password.empty()) {
    return Error("admin username and password are required");
  }
  return c;
}

// A client the server has just registered for this machine, held in memory until it is written.
struct Enrolled {
  enroll::KeyAndRequest kr;
  enroll::Bundle bundle;
  config::Config cfg;  // without the paths of the files and restic
};
Result<Enrolled> enrollMachine(const std::string& url, const enroll::Identity& identity,
                               const Credentials& creds, const Flags& flags, Console& console) {
  // A data folder that would be refused later is refused before the server hears of this machine.
  if (Status st = platform::checkDataDir(config::BaseDir()); !st) return st.error();
  auto host = platform::hostName();
  std::string hostname = host ? *host : std::string();
  std::string allowedIP = sourceIP(url);
  auto kr = enroll::GenerateCSR(hostname);
  if (!kr) return kr.error();

  std::vector<std::string> paths =
      splitPaths(firstNonEmpty({flags.get("paths"), std::string(platform::defaultBackupPath())}));
  // Only a warning: the folder may come later, and the server may change the list.
  for (const std::string& path : paths) {
    auto info = platform::statNoFollow(path);
    if (!info || !info->exists) {
      console.err << "warning: the folder to back up " << printable(path)
                  << " does not exist on this machine\n";
    }
  }
  console.out << "Enrolling\u2026\n" << std::flush;
  auto bundle = enroll::Enroll(url, identity.Fingerprint, creds.username, creds.password, hostname,
                               allowedIP, kr->CsrPem, paths);
  if (!bundle) return bundle.error();
  Enrolled e{std::move(*kr), std::move(*bundle), {}};
  e.cfg.ServerURL = url;
  e.cfg.ServerFingerprint = identity.Fingerprint;
  e.cfg.RepoURL = e.bundle.RepoURL;
  e.cfg.WriteBaseURL = config::WriteBaseFromRepoURL(e.bundle.RepoURL);
  e.cfg.ClientID = e.bundle.ClientID;
  e.cfg.Hostname = hostname;
  e.cfg.BackupPaths = paths;
  return e;
}

// The key, certificates and agent.json of the new enrollment, in the prepared data folder.
Status saveEnrollment(const Enrolled& e, config::Config& cfg) {
  auto files = writeStateFiles(e.kr, e.bundle);
  if (!files) return files.error();
  cfg.CAPath = files->ca;
  cfg.CertPath = files->cert;
  cfg.KeyPath = files->key;
  cfg.TLSClientPath = files->pem;
  return saveLoadable(cfg);
}

// restic for the new agent.json: the one the replaced enrollment used comes first, as it worked.
Status locateRestic(const EnrollmentSnapshot& before, config::Config& cfg, std::ostream& out) {
  out << "Locating restic\u2026\n" << std::flush;
  auto restic = restic::Ensure(before.enrolled ? before.cfg.ResticPath : std::string());
  if (!restic) return restic.error();
  cfg.ResticPath = *restic;
  return saveLoadable(cfg);
}

// A failure after the server enrolled the machine: the new client is withdrawn, and the machine
// is left as install found it, the enrollment it held (if any) in place and still registered.
class Undo {
 public:
  Undo(const Enrolled& e, const EnrollmentSnapshot& before, Console& console, bool& prepared)
      : e_(e), before_(before), console_(console), prepared_(prepared) {}
  // From here on the data folder no longer holds what install found in it.
  void writing() { written_ = true; }

  Status operator()(Error cause) {
    std::ostream& out = console_.out;
    out << "Install failed: withdrawing the enrollment\u2026\n" << std::flush;
    const Registration fresh{e_.cfg, {e_.bundle.CertPem, e_.kr.KeyPem, e_.bundle.CaPem}};
    if (Status st = leaveServer(fresh, Timing{}.leaveDeadline); !st) {
      console_.err << "warning: server deregistration failed: " << printable(st.error().message())
                   << "; " << leftBehind(e_.cfg) << "\n";
    } else {
      out << "Deregistered on the server.\n";
    }
    if (!written_) return cause;
    if (before_.enrolled && before_.complete) {
      if (Status st = restoreEnrollment(before_); !st) {
        console_.err << "warning: could not put back the enrollment of client "
                     << printable(before_.cfg.ClientID) << ": " << printable(st.error().message())
                     << "\n";
      } else {
        out << "The enrollment of client " << printable(before_.cfg.ClientID)
            << " is in place again.\n";
        // Nothing of this install is left here for `uninstall` to undo, and undoing it would
        // take away the enrollment just put back (the Windows installer does so on status 3).
        prepared_ = false;
      }
      return cause;
    }
    // Nothing whole to put back: the data folder goes, and so does the client it held before,
    // whose key could not be read at the start.
    retire(replacedRegistration(before_), e_.bundle.ClientID, console_);
    if (Status st = wipe(console_).data; !st) {
      console_.err << "warning: " << printable(st.error().message()) << "\n";
    }
    return cause;
  }

 private:
  const Enrolled& e_;
  const EnrollmentSnapshot& before_;
  Console& console_;
  bool& prepared_;
  bool written_ = false;
};

}  // namespace

Status cmdInstall(const std::vector<std::string>& args, Console& console) {
  bool prepared = false;
  return cmdInstall(args, console, prepared);
}

Outcome installOutcome(const std::vector<std::string>& args, Console& console) {
  // A policy value out of range is a mistake in the command line, settled before anything runs.
  if (auto policy = installPolicy(parseFlags(args)); !policy) {
    return Outcome::failed(policy.error(), kExitUsage);
  }
  bool prepared = false;
  Status st = cmdInstall(args, console, prepared);
  if (st || !prepared) return st;
  return Outcome::failed(std::move(st).error(), kExitInstallPrepared);
}

// The steps in order. The replaced client is deregistered only after the last step that can fail,
// so that a re-install that fails leaves the machine enrolled as it was.
Status cmdInstall(const std::vector<std::string>& args, Console& console, bool& prepared) {
  Flags flags = parseFlags(args);
  std::ostream& out = console.out;
  ConsoleReader reader(console.in);
  const bool withService = !truthy(flags.get("no-service"));

  auto ahead = settleAhead(flags, console);
  if (!ahead) return ahead.error();
  const EnrollmentSnapshot before = snapshotEnrollment();
  const std::int64_t running = runningAgentPid();
  tellRunningAgent(running, withService, console);
  const bool serviceRan = withService && before.enrolled && service::RunningPid() != 0;

  auto url = settleServerURL(flags, reader, out);
  if (!url) return url.error();
  auto identity = trustServer(*url, *ahead, flags, reader, out);
  if (!identity) return identity.error();
  auto creds = credentials(flags, std::move(ahead->password), reader, out);
  if (!creds) return creds.error();
  auto enrolled = enrollMachine(*url, *identity, *creds, flags, console);
  if (!enrolled) return enrolled.error();
  config::Config cfg = enrolled->cfg;
  // A re-install keeps the policy in force, with the flags given changing it.
  if (auto policy = installPolicy(flags); policy) cfg.policy = *policy;

  // Checked before anything is written: an agent set up to talk plain http would hand the
  // repository password and its commands to anyone on the path. The withdrawal would go the same
  // way, so the client stays, and the error says which.
  if (Status st = api::RequireHttps(cfg.WriteBaseURL); !st) {
    return Error(
        fmt::format("enrollment reply refused: {}; {}", st.error().message(), leftBehind(cfg)));
  }
  // From here on the server has a client for this machine: every way out that does not end in an
  // installed agent withdraws it, with the key, certificate and CA still held in memory.
  Undo undo(*enrolled, before, console, prepared);
  if (Status st = checkLoadable(cfg); !st) return undo(st.error());
  // Before anything is written: a data folder that another account prepared is refused, and a
  // new one is protected from its first moment.
  if (Status st = platform::prepareDataDir(config::BaseDir()); !st) return undo(st.error());
  prepared = true;
  undo.writing();
  if (Status st = saveEnrollment(*enrolled, cfg); !st) return undo(st.error());
  if (Status st = locateRestic(before, cfg, out); !st) return undo(st.error());
  if (withService) {
    out << "Installing service\u2026\n" << std::flush;
    if (Status st = service::Install(); !st) {
      Status undone = undo(st.error());
      // The service that ran before may have been stopped on the way: with the enrollment it
      // used put back, it is started again (best effort).
      if (serviceRan && !prepared) {
        if (Status again = service::Install(); !again) {
          console.err << "warning: the service could not be started again: "
                      << printable(again.error().message()) << "\n";
        }
      }
      return undone;
    }
  }
  retire(replacedRegistration(before), cfg.ClientID, console);

  const std::string& hostname = cfg.Hostname;
  if (!withService) {
    // Machines without a service manager (containers, CI) run the agent themselves.
    out << fmt::format("Enrolled as client {} ({}). Start the agent with 'ivra-agent run'.\n",
                       printable(cfg.ClientID), printable(hostname));
  } else {
    out << fmt::format("Enrolled as client {} ({}). Agent installed and started.\n",
                       printable(cfg.ClientID), printable(hostname));
  }
  // The service was restarted; an agent that still runs as before is one started by hand.
  if (running != 0 && runningAgentPid() == running) {
    out << fmt::format(
        "The agent running as pid {} still uses the replaced enrollment: restart it.\n", running);
  }
  return OkStatus();
}

}  // namespace ivra::cli
