#include "cli/install.h"

#include <fmt/format.h>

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

// The enrollment agent.json holds now, with its key and certificates read into memory before
// install replaces them; nothing when the machine is not enrolled.
struct Replaced {
  Registration reg;
  Status readable;  // whether its key and certificates could be read
};
std::optional<Replaced> currentRegistration() {
  auto cfg = config::Load();
  if (!cfg) return std::nullopt;
  Replaced r{{*cfg, {}}, OkStatus()};
  const std::pair<const std::string*, std::string*> files[] = {{&cfg->CertPath, &r.reg.pem.cert},
                                                               {&cfg->KeyPath, &r.reg.pem.key},
                                                               {&cfg->CAPath, &r.reg.pem.ca}};
  for (auto [path, into] : files) {
    auto text = platform::readFile(*path, config::kMaxFileBytes);
    if (!text) {
      r.readable = text.error();
      break;
    }
    *into = std::move(*text);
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

Status cmdInstall(const std::vector<std::string>& args, Console& console, bool& prepared) {
  Flags flags = parseFlags(args);
  std::ostream& out = console.out;
  ConsoleReader reader(console.in);

  // Settled first: a password file that cannot be used fails before any question is asked.
  auto given = givenPassword(flags);
  if (!given) return given.error();
  if (given->way == GivenPassword::Way::kFlag) console.err << kPasswordFlagWarning << std::flush;

  // A fingerprint given ahead is checked for its form before the server is contacted.
  std::optional<std::string> pinned;
  if (const std::string given = flags.get("fingerprint"); !given.empty()) {
    auto fp = normalizeFingerprint(given);
    if (!fp) return fp.error();
    pinned = std::move(*fp);
  }

  // An agent that cannot become the service is refused before any question or contact, rather
  // than after the server enrolled the machine.
  if (!truthy(flags.get("no-service"))) {
    if (Status st = service::CheckServiceProgram(); !st) return st;
  }

  auto settled = settleServerURL(flags, reader, out);
  if (!settled) return settled.error();
  const std::string url = *settled;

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

  if (pinned) {
    // Unattended and still pinned: the fingerprint shown must be the one given, or nothing,
    // least of all the administrator's credentials, is sent.
    if (*pinned != identity->Fingerprint) {
      return Error(fmt::format(
          "the server's certificate fingerprint {} is not the one given with --fingerprint ({})",
          printable(identity->Fingerprint), *pinned));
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

  std::string username = flags.get("username");
  if (username.empty()) {
    auto answer = ask(reader, "Admin username: ", out);
    if (!answer) return answer.error();
    username = *answer;
  }
  std::string password = std::move(given->value);
  if (given->way == GivenPassword::Way::kStdin) {
    auto read = passwordFromStdin(reader);
    if (!read) return read.error();
    password = std::move(*read);
  } else if (given->way == GivenPassword::Way::kNone) {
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
    password = *secret;
  }
  if (username.empty() || password.empty()) {
    return Error("admin username and password are required");
  }

  // A data folder that would be refused later is refused before the server hears of this machine.
  if (Status st = platform::checkDataDir(config::BaseDir()); !st) return st;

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

  out << "Enrolling\u2026\n" << std::flush;
  auto bundle = enroll::Enroll(url, identity->Fingerprint, username, password, hostname, allowedIP,
                               kr->CsrPem, paths);
  if (!bundle) return bundle.error();

  // From here on the server has a client for this machine: every way out that does not end in an
  // installed agent withdraws it, with the key, certificate and CA still held in memory.
  config::Config cfg;
  cfg.ServerURL = url;
  cfg.ServerFingerprint = identity->Fingerprint;
  cfg.RepoURL = bundle->RepoURL;
  cfg.WriteBaseURL = config::WriteBaseFromRepoURL(bundle->RepoURL);
  cfg.ClientID = bundle->ClientID;
  cfg.Hostname = hostname;
  cfg.BackupPaths = paths;
  if (auto policy = installPolicy(flags); policy) cfg.policy = *policy;
  const Registration fresh{cfg, {bundle->CertPem, kr->KeyPem, bundle->CaPem}};

  // Checked before anything is written: an agent set up to talk plain http would hand the
  // repository password and its commands to anyone on the path. The withdrawal would go the same
  // way, so the client stays, and the error says which.
  if (Status st = api::RequireHttps(cfg.WriteBaseURL); !st) {
    return Error(
        fmt::format("enrollment reply refused: {}; {}", st.error().message(), leftBehind(cfg)));
  }

  std::optional<Replaced> previous;
  bool retired = false;
  auto retireOnce = [&] {
    if (!retired) retire(previous, bundle->ClientID, console);
    retired = true;
  };
  bool written = false;
  auto withdraw = [&](Error cause) -> Status {
    out << "Install failed: withdrawing the enrollment\u2026\n" << std::flush;
    if (Status st = leaveServer(fresh, Timing{}.leaveDeadline); !st) {
      console.err << "warning: server deregistration failed: " << printable(st.error().message())
                  << "; " << leftBehind(cfg) << "\n";
    } else {
      out << "Deregistered on the server.\n";
    }
    // Once writing has begun the data folder holds neither enrollment whole: it goes, and so
    // does the client it held before, whose key is gone from it.
    if (written) {
      retireOnce();
      wipe(console);
    }
    return cause;
  };

  if (Status st = checkLoadable(cfg); !st) return withdraw(st.error());
  // Before anything is written: a data folder that another account prepared is refused, and a
  // new one is protected from its first moment.
  if (Status st = platform::prepareDataDir(config::BaseDir()); !st) return withdraw(st.error());
  prepared = true;
  previous = currentRegistration();
  written = true;
  auto files = writeStateFiles(*kr, *bundle);
  if (!files) return withdraw(files.error());
  cfg.CAPath = files->ca;
  cfg.CertPath = files->cert;
  cfg.KeyPath = files->key;
  cfg.TLSClientPath = files->pem;

  // Saved before the steps that can still fail, so that what is installed is the new enrollment
  // from here on.
  if (Status st = saveLoadable(cfg); !st) return withdraw(st.error());
  retireOnce();

  out << "Locating restic\u2026\n" << std::flush;
  auto restic = restic::Ensure("");
  if (!restic) return withdraw(restic.error());
  cfg.ResticPath = *restic;

  if (Status st = saveLoadable(cfg); !st) return withdraw(st.error());

  // Machines without a service manager (containers, CI) run the agent themselves.
  if (truthy(flags.get("no-service"))) {
    out << fmt::format("Enrolled as client {} ({}). Start the agent with 'ivra-agent run'.\n",
                       printable(bundle->ClientID), printable(hostname));
    return OkStatus();
  }
  out << "Installing service\u2026\n" << std::flush;
  if (Status st = service::Install(); !st) return withdraw(st.error());
  out << fmt::format("Enrolled as client {} ({}). Agent installed and started.\n",
                     printable(bundle->ClientID), printable(hostname));
  return OkStatus();
}

}  // namespace ivra::cli
