// The command line a Windows child receives: any program path and argument list, quoted and
// joined, splits again by the C runtime's rules into exactly the same list.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "platform/windows_cmdline.h"
#include "support/msvcrt_split.h"

namespace {

std::string withoutAny(std::string s, std::string_view chars) {
  std::erase_if(s, [chars](char c) { return chars.find(c) != std::string_view::npos; });
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::string_view_literals;
  FuzzedDataProvider in(data, size);
  // No NUL can be carried on a command line, and a path never holds a quote.
  const std::string program = withoutAny(in.ConsumeRandomLengthString(64), "\"\0"sv);
  std::vector<std::string> args;
  while (in.remaining_bytes() > 0 && args.size() < 16) {
    args.push_back(withoutAny(in.ConsumeRandomLengthString(64), "\0"sv));
  }
  std::vector<std::string> want = {program};
  want.insert(want.end(), args.begin(), args.end());
  const std::string line = ivra::platform::windowsCommandLine(program, args);
  FUZZ_CHECK(ivra::testing::splitLikeMsvcrt(line) == want);
  return 0;
}
