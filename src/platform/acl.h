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
// The folder above keeps its own list when it exists already. POSIX: makeDirs(path, 0755).
Status prepareDataDir(const std::string& path);

// What prepareDataDir would refuse, found without creating or changing anything: install asks
// this before it enrolls, so a refused folder leaves no client registered on the server.
// prepareDataDir looks again when it makes the folder. POSIX: always ok.
Status checkDataDir(const std::string& path);

}  // namespace ivra::platform
