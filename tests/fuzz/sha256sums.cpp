// The checksum list of the restic release (SHA256SUMS) as the download reads it, against the
// same rule read by the standard streams: the digest of the last line that holds exactly two
// words, the second being the asset's name.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "check.h"
#include "restic/provision.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ivra::restic::detail::archiveName;
  using ivra::restic::detail::checksumFor;
  FuzzedDataProvider in(data, size);
  // Mostly the asset this build downloads, sometimes any name.
  const std::string name = in.ConsumeBool() ? archiveName() : in.ConsumeRandomLengthString(64);
  const std::string sums = in.ConsumeRemainingBytesAsString();

  std::string want;
  std::istringstream lines(sums);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::vector<std::string> w;
    for (std::string word; fields >> word;) w.push_back(word);
    if (w.size() == 2 && w[1] == name) want = w[0];
  }
  FUZZ_CHECK(checksumFor(sums, name) == want);
  return 0;
}
