// The install command and the functions only it uses.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "util/result.h"

namespace ivra::cli {

class Flags;
struct Console;
struct Outcome;

// install's exit status when it failed after it had made or adopted the data directory: what it
// changed on this machine (that folder, the service) is then the agent's own, for `uninstall` to
// undo. A failure before (status 1) left nothing here to undo, and a folder it refused may be
// another account's: the Windows installer undoes a failed install only on this status. A
// re-install that put back the enrollment it found left nothing to undo either (status 1).
inline constexpr int kExitInstallPrepared = 3;

// install with its exit statuses: 0, 1 before the data directory was prepared, and
// kExitInstallPrepared after.
Outcome installOutcome(const std::vector<std::string>& args, Console& console);

struct HostPort {
  std::string host;  // an IPv6 literal without its brackets
  std::string port;  // "" when the URL names none
};
// The host and port of a URL with a scheme; nothing when it does not parse.
std::optional<HostPort> hostPortOf(const std::string& url);

// The local address this machine uses to reach the server ("" when it cannot tell).
std::string sourceIP(const std::string& serverURL);

// Splits at every comma, trims each piece and drops the empty ones.
std::vector<std::string> splitPaths(const std::string& text);

// Prints the label, reads a line without echo, prints a line end; the line comes back trimmed.
Result<std::string> readSecret(const std::string& label, std::ostream& out);

// The environment variable that may hold the administrator's password.
inline constexpr const char* kPasswordEnv = "IVRA_ADMIN_PASSWORD";

// The one line install prints when the password was given as --password.
inline constexpr const char* kPasswordFlagWarning =
    "warning: the value of --password is visible to other users of this machine (process list); "
    "use --password-file or IVRA_ADMIN_PASSWORD instead\n";

// How the administrator's password was given ahead of its question: --password, --password-file
// (a file, or "-" for standard input) or IVRA_ADMIN_PASSWORD. An empty flag value or an empty
// variable counts as not given. The variable, when it is the way taken, leaves the environment.
struct GivenPassword {
  enum class Way { kNone, kFlag, kFile, kStdin, kEnv };
  Way way = Way::kNone;
  std::string value;  // the password, except for kNone and kStdin (read when its turn comes)
};
// Fails when more than one way was used, and when a password file cannot be read or holds
// nothing (the error names the file).
Result<GivenPassword> givenPassword(const Flags& flags);

// A password file's content as the password: one trailing line end ("\n" or "\r\n") dropped,
// nothing else. `source` names the file in the error about an empty one.
Result<std::string> passwordFromFile(std::string text, std::string_view source);

// The enrollment a machine holds when install starts, read into memory: agent.json, and the key
// and certificate files it names or a new enrollment writes over, each with its mode, or marked
// as missing. A re-install that fails after it began writing puts these back.
struct EnrollmentSnapshot {
  struct File {
    std::string path;
    std::optional<std::string> data;  // nothing: the file did not exist
    int mode = 0600;
  };
  bool enrolled = false;    // agent.json loaded
  bool complete = true;     // every file could be read (or was missing)
  config::Config cfg;       // as agent.json held it
  std::vector<File> files;  // agent.json last
};
EnrollmentSnapshot snapshotEnrollment();
// Writes every file back as it was (each replaced atomically, agent.json last) and removes those
// that did not exist; goes on past a failure and returns the first.
Status restoreEnrollment(const EnrollmentSnapshot& snap);

// A warning for a password file that users other than its owner may read, naming its mode; ""
// when there is nothing to say (and always on Windows, where modes say nothing of that).
std::string passwordFileWarning(const std::string& path);

// The process id of the agent that runs on this data directory now, from its status record (the
// process still alive and the record not marked stopped); 0 when none runs.
std::int64_t runningAgentPid();

// A fingerprint given on the command line as the 64 lower-case hexadecimal digits install shows:
// colons and capitals are accepted; anything else is an error saying what is expected.
Result<std::string> normalizeFingerprint(std::string_view given);

}  // namespace ivra::cli
