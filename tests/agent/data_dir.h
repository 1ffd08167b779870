// One data directory per test process: ProgramData points into a private temp folder before
// anything asks for the state folder (whose path is fixed on first use), and the state folder
// exists, as install leaves it.
#pragma once

#include <string>

namespace ivra::testing {

// The data directory (…/Ivra/Agent). Safe to call from every test; the first call sets it up.
const std::string& testDataDir();

}  // namespace ivra::testing
