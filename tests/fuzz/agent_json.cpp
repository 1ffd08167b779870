// agent.json as a disk, an editor or an older agent may have left it, read through Load: any
// bytes either fail with an error or give a configuration that writes and loads back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "check.h"
#include "config/config.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The data directory lives in a folder of this run's own.
  setenv("ProgramData", ivra::fuzz::scratchDir().c_str(), 1);
  FUZZ_CHECK(ivra::config::Save(ivra::config::Config{}).ok());  // makes the folders
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ivra::config;
  {
    std::ofstream out(ConfigPath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    FUZZ_CHECK(out.good());
  }
  auto cfg = Load();
  if (!cfg.ok()) {
    FUZZ_CHECK(!cfg.error().message().empty());
    return 0;
  }
  // Written back as Save writes it (without Save's flush to disk, which would dominate the run).
  const std::string copy = ConfigPath() + ".again";
  {
    std::ofstream out(copy, std::ios::binary | std::ios::trunc);
    out << encode(*cfg);
    FUZZ_CHECK(out.good());
  }
  auto again = loadFrom(copy);
  FUZZ_CHECK(again.ok() && *again == *cfg);
  return 0;
}
