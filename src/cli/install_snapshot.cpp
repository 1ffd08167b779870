// What a re-install reads of the enrollment it replaces, and puts back when it fails.
#include <set>

#include "cli/install.h"
#include "config/config.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace ivra::cli {

EnrollmentSnapshot snapshotEnrollment() {
  EnrollmentSnapshot snap;
  auto cfg = config::Load();
  if (!cfg) return snap;
  snap.enrolled = true;
  snap.cfg = *cfg;
  // The files the enrollment names and those a new one writes in their place; agent.json last,
  // so that it is put back only once what it names is.
  const std::string& state = config::StateDir();
  std::set<std::string> seen;
  std::vector<std::string> paths;
  for (const std::string& p :
       {cfg->KeyPath, cfg->CertPath, cfg->CAPath, cfg->TLSClientPath,
        platform::joinPath({state, "client.key"}), platform::joinPath({state, "client.crt"}),
        platform::joinPath({state, "ivra-mtls-ca.crt"}), platform::joinPath({state, "client.pem"}),
        config::ConfigPath()}) {
    if (!p.empty() && seen.insert(p).second) paths.push_back(p);
  }
  for (const std::string& path : paths) {
    EnrollmentSnapshot::File file{path, std::nullopt, 0600};
    auto info = platform::statNoFollow(path);
    if (!info) {
      snap.complete = false;
      continue;
    }
    if (info->exists) {
      auto text = platform::readFile(path, config::kMaxFileBytes);
      if (!text) {
        snap.complete = false;
        continue;
      }
      file.data = std::move(*text);
      // A link's own mode (0777) says nothing of the file read through it, and the restore puts
      // a file in the link's place: that file keeps the private default.
      if (!info->isSymlink) file.mode = info->mode & 0777;
    }
    snap.files.push_back(std::move(file));
  }
  return snap;
}

Status restoreEnrollment(const EnrollmentSnapshot& snap) {
  Status first = OkStatus();
  for (const EnrollmentSnapshot::File& f : snap.files) {
    // Each file is replaced whole: a reader sees the old one or the new one, never a torn one.
    Status st =
        f.data ? platform::replaceFile(f.path, *f.data, f.mode) : platform::removeTree(f.path);
    if (!st && first) first = st;
  }
  return first;
}

}  // namespace ivra::cli
