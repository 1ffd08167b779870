/*
 * Locates the data directory and moves the agent's configuration between memory and agent.json.
 * Load and Save are loadFrom and saveTo applied to the fixed path. Reading goes in stages (bytes,
 * JSON, record, policy), each ending the load on failure, and a failure of the last is marked
 * kInvalidPolicy so that callers can tell it apart. encode and loadFrom mirror each other: a
 * member added to one must be added to the other under the same name, or it is lost between a save
 * and the next load.
 */
#include "config/config.h"

#include "platform/defaults.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "util/json.h"

namespace ivra::config {
namespace {

// Cuts at the last separator, be it "/" or the platform's own: "/data/agent.json" gives "/data",
// "/agent.json" keeps its root as "/", and a bare "agent.json" gives ".".
std::string parentOf(const std::string& path) {
  auto pos = path.find_last_of(std::string("/") + platform::kSeparator);
  if (pos == std::string::npos) return ".";
  return pos == 0 ? path.substr(0, 1) : path.substr(0, pos);
}

}  // namespace

std::string BaseDir() {
  std::string root = platform::getEnv("ProgramData");
  if (root.empty()) root = platform::defaultDataRoot();
  return platform::joinPath({root, "Ivra", "Agent"});
}

const std::string& ConfigPath() {
  // Each of the three paths is fixed by its own first call, so a change of ProgramData between
  // those calls would put them under different folders.
  static const std::string path = platform::joinPath({BaseDir(), "agent.json"});
  return path;
}

const std::string& StateDir() {
  static const std::string path = platform::joinPath({BaseDir(), "state"});
  return path;
}

const std::string& CacheDir() {
  static const std::string path = platform::joinPath({BaseDir(), "cache"});
  return path;
}

std::string encode(const Config& c) {
  json::Value v = json::Value::object();
  v["serverUrl"] = c.ServerURL;
  v["serverFingerprint"] = c.ServerFingerprint;
  v["repoUrl"] = c.RepoURL;
  v["writeBaseUrl"] = c.WriteBaseURL;
  v["clientId"] = c.ClientID;
  v["hostname"] = c.Hostname;
  v["caPath"] = c.CAPath;
  v["certPath"] = c.CertPath;
  v["keyPath"] = c.KeyPath;
  v["tlsClientPath"] = c.TLSClientPath;
  v["resticPath"] = c.ResticPath;
  // An empty list is written as null, not as [].
  v["backupPaths"] = c.BackupPaths.empty() ? json::Value(nullptr) : json::Value(c.BackupPaths);
  // Leaving out a default policy means the file follows the defaults in the code, should those
  // change.
  if (c.policy != Policy{}) v["policy"] = encodePolicy(c.policy);
  return json::encodeIndented(v) + "\n";
}

Result<Config> loadFrom(const std::string& path) {
  auto text = platform::readFile(path, kMaxFileBytes);
  if (!text) return text.error();
  auto v = json::decodeWhole(*text);
  if (!v) return v.error();
  Config c;
  // Kept as raw JSON so that decodePolicy can judge it separately; it stays null when the file has
  // no such member, which reads as the defaults.
  json::Value policy;
  Status st = json::decodeRecord(*v, json::Mode::kStrict,
                                 {
                                     json::field("serverUrl", c.ServerURL),
                                     json::field("serverFingerprint", c.ServerFingerprint),
                                     json::field("repoUrl", c.RepoURL),
                                     json::field("writeBaseUrl", c.WriteBaseURL),
                                     json::field("clientId", c.ClientID),
                                     json::field("hostname", c.Hostname),
                                     json::field("caPath", c.CAPath),
                                     json::field("certPath", c.CertPath),
                                     json::field("keyPath", c.KeyPath),
                                     json::field("tlsClientPath", c.TLSClientPath),
                                     json::field("resticPath", c.ResticPath),
                                     json::field("backupPaths", c.BackupPaths),
                                     json::field("policy", policy),
                                 });
  if (!st) return st.error();
  auto decoded = decodePolicy(policy);
  if (!decoded) return Error::wrap("agent.json", decoded.error(), ErrorKind::kInvalidPolicy);
  c.policy = *decoded;
  return c;
}

Status saveTo(const Config& c, const std::string& path) {
  // The folder has to exist before the file can be put in it.
  if (Status st = platform::makeDirs(parentOf(path), 0755); !st) return st;
  // Replaced as a whole: a torn agent.json would leave the machine looking un-enrolled.
  return platform::replaceFile(path, encode(c), 0600);
}

Result<Config> Load() { return loadFrom(ConfigPath()); }
Status Save(const Config& c) { return saveTo(c, ConfigPath()); }

std::string WriteBaseFromRepoURL(const std::string& repoURL) {
  std::string s = repoURL;
  // Only a match at position 0 counts, so "rest:base/repo//" becomes "base/repo" while "REST:base"
  // keeps its prefix.
  if (s.rfind("rest:", 0) == 0) s.erase(0, 5);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace ivra::config
