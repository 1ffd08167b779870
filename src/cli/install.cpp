#include "cli/install.h"

#include <fmt/format.h>

#include <optional>
#include <ostream>
#include <utility>

#include "api/client.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "config/config.h"
#include "enroll/enroll.h"
#include "platform/acl.h"
#include "platform/defaults.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "restic/provision.h"
#include "service/service.h"
#include "util/printable.h"

namespace ivra::cli {
namespace {

// The server URL from the flags, asking for what is missing.
std::string settleServerURL(const Flags& flags, ConsoleReader& reader, std::ostream& out) {
  std::string url = trimSpace(flags.get("server"));
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.empty()) {
    std::string scheme = firstNonEmpty({flags.get("proto"), "https"});
    std::string host = flags.get("ip");
    if (host.empty()) host = prompt(reader, "Server IP/host: ", out);
    std::string port = flags.get("port");
    if (port.empty()) port = firstNonEmpty({prompt(reader, "Port: ", out), "8000"});
    url = fmt::format("{}://{}:{}", scheme, host, port);
  }
  if (url.rfind("http", 0) != 0) url = "https://" + url;
  return url;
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

  std::string url = settleServerURL(flags, reader, out);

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
    if (!answeredYes(prompt(reader, "Trust this server? [y/N]: ", out))) {
      return Error("aborted by operator");
    }
  }

  std::string username = flags.get("username");
  if (username.empty()) username = prompt(reader, "Admin username: ", out);
  std::string password = std::move(given->value);
  if (given->way == GivenPassword::Way::kStdin) {
    // The rest of standard input, after the answers to the questions before.
    std::string text, line;
    while (reader.readLine(line)) text += line;
    text += line;
    auto read = passwordFromFile(std::move(text), "- (standard input)");
    if (!read) return read.error();
    password = std::move(*read);
  } else if (given->way == GivenPassword::Way::kNone) {
    auto secret = readSecret("Admin password: ", out);
    if (!secret) return secret.error();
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

  out << "Enrolling\u2026\n" << std::flush;
  auto bundle = enroll::Enroll(url, identity->Fingerprint, username, password, hostname, allowedIP,
                               kr->CsrPem, paths);
  if (!bundle) return bundle.error();
  // Checked before anything is written: an agent set up to talk plain http would hand the
  // repository password and its commands to anyone on the path.
  const std::string writeBase = config::WriteBaseFromRepoURL(bundle->RepoURL);
  if (Status st = api::RequireHttps(writeBase); !st) {
    return Error::wrap("enrollment reply refused", st.error());
  }

  // Before anything is written: a data folder that another account prepared is refused, and a
  // new one is protected from its first moment.
  if (Status st = platform::prepareDataDir(config::BaseDir()); !st) return st;
  auto files = writeStateFiles(*kr, *bundle);
  if (!files) return files.error();

  config::Config cfg;
  cfg.ServerURL = url;
  cfg.ServerFingerprint = identity->Fingerprint;
  cfg.RepoURL = bundle->RepoURL;
  cfg.WriteBaseURL = writeBase;
  cfg.ClientID = bundle->ClientID;
  cfg.Hostname = hostname;
  cfg.CAPath = files->ca;
  cfg.CertPath = files->cert;
  cfg.KeyPath = files->key;
  cfg.TLSClientPath = files->pem;
  cfg.BackupPaths = paths;

  // Saved before the steps that can still fail, so that a failure can withdraw the enrollment on
  // the server with the new client's own certificate and leave nothing behind: a half-installed
  // machine would otherwise stay registered there with no agent to answer for it.
  if (Status st = config::Save(cfg); !st) return st;
  auto withdraw = [&](Error cause) -> Status {
    out << "Install failed: withdrawing the enrollment\u2026\n" << std::flush;
    deregister(console);
    wipe(console);
    return cause;
  };

  out << "Locating restic\u2026\n" << std::flush;
  auto restic = restic::Ensure("");
  if (!restic) return withdraw(restic.error());
  cfg.ResticPath = *restic;

  if (Status st = config::Save(cfg); !st) return withdraw(st.error());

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
