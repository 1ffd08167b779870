// ledger.json as a crash, a full disk or a hand may have left it, read through loadLedger: any
// bytes give a ledger (empty when unreadable) that encodes and decodes back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "agent/ledger.h"
#include "check.h"
#include "config/config.h"
#include "platform/fs.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The state folder lives in a folder of this run's own.
  setenv("ProgramData", ivra::fuzz::scratchDir().c_str(), 1);
  FUZZ_CHECK(ivra::platform::makeDirs(ivra::config::StateDir(), 0700).ok());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ivra::agent;
  {
    std::ofstream out(ledgerPath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    FUZZ_CHECK(out.good());
  }
  // What save would write reads back the same (save itself flushes to disk, which would dominate
  // the run).
  const Ledger ledger = loadLedger();
  FUZZ_CHECK(decodeLedger(encodeLedger(ledger)).dates == ledger.dates);
  return 0;
}
