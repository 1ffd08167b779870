// Lexical path cleaning and joining by the Windows and the POSIX rules, on any text: a clean path
// cleans to itself, a join equals cleaning the elements joined by the separator, and the output
// keeps the shape each rule promises.
#include "platform/paths.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"

namespace {

using namespace ivra::platform;

std::string joined(std::string_view a, std::string_view b, std::string_view c, char sep) {
  std::string s;
  for (std::string_view e : {a, b, c}) {
    if (e.empty()) continue;
    if (!s.empty()) s += sep;
    s += e;
  }
  return s;
}

void checkWindows(const std::string& a, const std::string& b, const std::string& c) {
  const std::string clean = windowsClean(a);
  FUZZ_CHECK(!clean.empty());
  FUZZ_CHECK(windowsClean(clean) == clean);
  FUZZ_CHECK(clean.find('/') == std::string::npos);

  const std::string join = windowsJoin({a, b, c});
  const std::string plain = joined(a, b, c, '\\');
  FUZZ_CHECK(join == (plain.empty() ? "" : windowsClean(plain)));
  FUZZ_CHECK(windowsClean(join.empty() ? "." : join) == (join.empty() ? "." : join));
  FUZZ_CHECK(windowsJoin({a, b}) == windowsJoin({a, "", b}));
}

void checkPosix(const std::string& a, const std::string& b, const std::string& c) {
  const std::string clean = posixClean(a);
  FUZZ_CHECK(!clean.empty());
  FUZZ_CHECK(posixClean(clean) == clean);
  FUZZ_CHECK(clean.find("//") == std::string::npos);
  FUZZ_CHECK(clean == "/" || clean.back() != '/');
  // Rooted paths never climb above the root.
  if (!a.empty() && a.front() == '/') {
    FUZZ_CHECK(clean.front() == '/' && clean != "/.." && clean.rfind("/../", 0) != 0);
  }

  const std::string join = posixJoin({a, b, c});
  const std::string plain = joined(a, b, c, '/');
  FUZZ_CHECK(join == (plain.empty() ? "" : posixClean(plain)));
  if (!join.empty()) FUZZ_CHECK(posixClean(join) == join);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string a = in.ConsumeRandomLengthString(256);
  const std::string b = in.ConsumeRandomLengthString(64);
  const std::string c = in.ConsumeRemainingBytesAsString();
  checkWindows(a, b, c);
  checkPosix(a, b, c);
  return 0;
}
