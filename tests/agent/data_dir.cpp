/*
 * Builds the shared data directory once, through function-local statics: later calls return the
 * same string, and the temp folder lasts until the process exits.
 */
#include "data_dir.h"

#include <stdlib.h>

#include "config/config.h"
#include "platform/fs.h"
#include "support/temp_dir.h"

namespace ivra::testing {

const std::string& testDataDir() {
  static TempDir root;
  static const std::string dir = [] {
    ::setenv("ProgramData", root.path().c_str(), 1);
    (void)platform::makeDirs(config::StateDir(), 0700);
    return config::BaseDir();
  }();
  return dir;
}

}  // namespace ivra::testing
