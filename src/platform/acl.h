// Who may open or change the agent's data folder and the state folder, which holds the private key.
#pragma once

#include <string>

#include "util/result.h"

namespace ivra::platform {

// Limits an existing folder to the machine's administrators. Windows: a protected access-control
// list (nothing inherited from the folder above) granting full control to LocalSystem and the
// Administrators group alone, inherited by every file and folder inside, those already there
// included. POSIX: mode 0700.
Status protectStateDir(const std::string& path);

// Makes the agent's data folder (path) and the folder above it ready before anything is written
// there. The service runs as LocalSystem and takes the restic it starts from agent.json, so no
// ordinary user may be able to change either folder. Windows: a missing folder is created with a
// protected list from the start (owner Administrators; full control to LocalSystem and
// Administrators, inherited inside); an existing data folder is given the same list. An existing
// folder of the two is refused, with an error naming it and why, when it is a reparse point (a link
// or junction, which may lead anywhere), not a folder, or owned by anyone but the Administrators
// group or LocalSystem (one an ordinary user made before the install could hold planted files).
// The folder above keeps its own list when it exists already. POSIX: makeDirs(path, 0755), then
// the folder and every folder above it must pass the rule a program does
// (platform::checkAdminOnlyFolder: owned by root, nobody else may write unless sticky with root's
// entry in it, and the data directory itself not writable by others); otherwise
// "refusing the data directory <path>: <why>", naming the folder and its owner.
Status prepareDataDir(const std::string& path);

// What prepareDataDir would refuse, found without creating or changing anything: install asks
// this before it enrolls, so a refused folder leaves no client registered on the server.
// prepareDataDir looks again when it makes the folder. POSIX: the rule above on what is there
// already (a part not made yet passes).
Status checkDataDir(const std::string& path);

// What `run` and the service ask before they read agent.json: POSIX, the rule above on what is
// there (a data directory not made yet passes, and loading then says the machine is not
// enrolled). Windows: always ok; install protected the folder, and every restic is checked
// before it starts.
Status checkDataDirOnStart(const std::string& path);
// The same once agent.json has been read from the data directory, which must now be there: a
// folder another account made (and filled) between the first look and the read is refused.
Status checkDataDirInUse(const std::string& path);

}  // namespace ivra::platform
