#include "cli/install.h"

#include <fmt/format.h>

#include <cstdint>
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
#include "util/utf8.h"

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

// The two-character escape of a byte that has one, or nullptr.
const char* shortEscape(unsigned char c) {
  static constexpr std::pair<unsigned char, const char*> kEscapes[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\a', "\\a"}, {'\b', "\\b"}, {'\f', "\\f"},
      {'\n', "\\n"}, {'\r', "\\r"},  {'\t', "\\t"}, {'\v', "\\v"},
  };
  for (const auto& [byte, escape] : kEscapes) {
    if (byte == c) return escape;
  }
  return nullptr;
}

// The length of the well-formed UTF-8 sequence of two to four bytes at the start of s, with its
// code point; 0 when there is none (ASCII, a stray or cut byte, an overlong form, a surrogate, a
// value above U+10FFFF).
size_t decodeUtf8(std::string_view s, char32_t& cp) {
  size_t len = utf8::sequenceLength(s, 0);
  if (len < 2) return 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  cp = at(0) & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (at(k) & 0x3F);
  return len;
}

// Whether a code point above U+007F shows as a character of its own. Not: the C1 controls, the
// spaces other than the blank, the line and paragraph separators, the format characters
// (invisible, or steering the direction of what follows), private use and noncharacters.
bool printable(char32_t cp) {
  static constexpr struct {
    char32_t first, last;
  } kHidden[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},      {0x61C, 0x61C},
      {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},      {0x8E2, 0x8E2},
      {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},
      {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},    {0xE000, 0xF8FF},
      {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // U+FFFE and U+FFFF of every plane
  for (const auto& r : kHidden) {
    if (cp >= r.first && cp <= r.last) return false;
  }
  return true;
}

}  // namespace

std::string quoteText(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (const char* e = shortEscape(c)) {
      out += e;
      ++i;
      continue;
    }
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t len = decodeUtf8(s.substr(i), cp);
    if (len == 0) {
      // A byte that is no part of a valid sequence (C0 controls and DEL land here too).
      out += fmt::format("\\x{:02x}", c);
      ++i;
    } else if (!printable(cp)) {
      out += cp < 0x10000 ? fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp))
                          : fmt::format("\\U{:08x}", static_cast<std::uint32_t>(cp));
      i += len;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out + "\"";
}

Status cmdInstall(const std::vector<std::string>& args, Console& console) {
  Flags flags = parseFlags(args);
  std::ostream& out = console.out;
  ConsoleReader reader(console.in);

  std::string url = settleServerURL(flags, reader, out);

  auto identity = enroll::FetchIdentity(url);
  if (!identity) return Error::wrap(fmt::format("cannot reach server {}", url), identity.error());
  if (identity->Product != "ivra-kestle") {
    return Error(
        fmt::format("not an IVRA Kestle server (product={})", quoteText(identity->Product)));
  }
  out << "Server: IVRA Kestle " << identity->Version << "\n"
      << "TLS certificate fingerprint (SHA-256): " << identity->Fingerprint << "\n";

  if (!truthy(flags.get("yes"))) {
    if (!answeredYes(prompt(reader, "Trust this server? [y/N]: ", out))) {
      return Error("aborted by operator");
    }
  }

  std::string username = flags.get("username");
  if (username.empty()) username = prompt(reader, "Admin username: ", out);
  std::string password = flags.get("password");
  if (password.empty()) {
    auto secret = readSecret("Admin password: ", out);
    if (!secret) return secret.error();
    password = *secret;
  }
  if (username.empty() || password.empty()) {
    return Error("admin username and password are required");
  }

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

  out << "Locating restic\u2026\n" << std::flush;
  auto restic = restic::Ensure("");
  if (!restic) return restic.error();
  cfg.ResticPath = *restic;

  if (Status st = config::Save(cfg); !st) return st;

  // Machines without a service manager (containers, CI) run the agent themselves.
  if (truthy(flags.get("no-service"))) {
    out << fmt::format("Enrolled as client {} ({}). Start the agent with 'ivra-agent run'.\n",
                       bundle->ClientID, hostname);
    return OkStatus();
  }
  out << "Installing service\u2026\n" << std::flush;
  if (Status st = service::Install(); !st) return st;
  out << fmt::format("Enrolled as client {} ({}). Agent installed and started.\n", bundle->ClientID,
                     hostname);
  return OkStatus();
}

}  // namespace ivra::cli
