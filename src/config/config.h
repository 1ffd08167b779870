// The data directory, its fixed paths, and the persisted configuration agent.json.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "config/policy.h"
#include "util/result.h"

namespace ivra::config {

struct Config {
  std::string ServerURL;
  std::string ServerFingerprint;
  std::string RepoURL;
  std::string WriteBaseURL;
  std::string ClientID;
  std::string Hostname;
  std::string CAPath;
  std::string CertPath;
  std::string KeyPath;
  std::string TLSClientPath;
  std::string ResticPath;
  std::vector<std::string> BackupPaths;
  // The optional `policy` member; written only when it differs from the defaults.
  Policy policy;

  bool operator==(const Config&) const = default;
};

// The data directory: $ProgramData (C:\ProgramData on Windows, /var/lib elsewhere, when unset or
// empty) joined with Ivra and Agent, cleaned by the platform's rules. Reads the environment on
// every call.
std::string BaseDir();

// Fixed when first asked for (the entry asks before any command runs), unchanged afterwards.
const std::string& ConfigPath();  // <data directory>/agent.json
const std::string& StateDir();    // <data directory>/state
// restic's cache of repository metadata: <data directory>/cache. Removed with the data
// directory; the caches of repositories no longer used are removed by restic.
const std::string& CacheDir();

// The largest agent.json (and the other small files of the data directory, ledger.json and the
// TLS files) that is read: a few KiB in use, so anything near this is not the agent's.
inline constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;

// Reads ConfigPath. Errors of the file layer and of the JSON reader pass up unchanged; a file
// beyond kMaxFileBytes is refused before it is parsed.
Result<Config> Load();
// Writes agent.json atomically (0600), creating the data directory (0755) when missing.
Status Save(const Config& c);

// The same, on an explicit path.
Result<Config> loadFrom(const std::string& path);
Status saveTo(const Config& c, const std::string& path);

// The agent.json bytes of a record: two-blank indentation, one final line feed.
std::string encode(const Config& c);

// "rest:" prefix (case-sensitive) and every trailing "/" removed; nothing else changes.
std::string WriteBaseFromRepoURL(const std::string& repoURL);

}  // namespace ivra::config
