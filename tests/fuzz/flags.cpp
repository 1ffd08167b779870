// The command line and the text typed or received that the console commands handle: flags,
// yes-words, defaults, UTF-8 repair and the quoting of server-provided text for the terminal.
#include "cli/flags.h"

#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "platform/program_args.h"
#include "util/printable.h"
#include "util/utf8.h"

namespace {

// Well-formed UTF-8 by the C library's own decoder (which rejects overlong forms and
// surrogates), and nothing above U+10FFFF (which it lets through).
bool validUtf8(std::string_view s) {
  std::mbstate_t st{};
  while (!s.empty()) {
    wchar_t wc;
    std::size_t n = std::mbrtowc(&wc, s.data(), s.size(), &st);
    if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) return false;
    if (static_cast<std::uint32_t>(wc) > 0x10FFFF) return false;
    if (n == 0) n = 1;  // a NUL byte
    s.remove_prefix(n);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FUZZ_CHECK(std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ivra;
  const std::string text(reinterpret_cast<const char*>(data), size);

  // The arguments: the input split at NUL bytes, as the program receives them.
  std::vector<std::string> args;
  std::string::size_type from = 0;
  for (;;) {
    auto nul = text.find('\0', from);
    args.push_back(text.substr(from, nul - from));
    if (nul == std::string::npos) break;
    from = nul + 1;
  }
  std::vector<char*> argv = {const_cast<char*>("ivra-agent")};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  FUZZ_CHECK(platform::programArgs(static_cast<int>(argv.size() - 1), argv.data()) == args);

  const cli::Flags flags = cli::parseFlags(args);
  for (const auto& [name, value] : flags.all()) {
    // Every flag comes from an argument that names it.
    bool named = false;
    for (const auto& a : args) {
      named = named || a == "--" + name || a.rfind("--" + name + "=", 0) == 0;
    }
    FUZZ_CHECK(named);
    FUZZ_CHECK(flags.get(name) == value);
  }

  for (const auto& a : args) {
    const std::string t = cli::trimSpace(a);
    FUZZ_CHECK(cli::trimSpace(t) == t);
    FUZZ_CHECK(a.find(t) != std::string::npos);
    if (cli::truthy(a)) {
      std::string lower = t;
      for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      FUZZ_CHECK(lower == "1" || lower == "y" || lower == "on" || lower == "yes" ||
                 lower == "true");
    }

    // Text from outside reaches the terminal and the log escaped or quoted: no control
    // character gets through, what comes out is UTF-8, and escaping twice changes nothing.
    const std::string q = ivra::quoteText(a);
    FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
    for (char c : q) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    const std::string p = ivra::printable(a);
    for (char c : p) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    FUZZ_CHECK(validUtf8(p));
    FUZZ_CHECK(ivra::printable(p) == p);

    const std::string fixed = utf8::toValid(a);
    FUZZ_CHECK(validUtf8(fixed));
    FUZZ_CHECK((fixed == a) == validUtf8(a));
  }

  const std::string first = cli::firstNonEmpty(args);
  std::string want;
  for (const auto& a : args) {
    if (!cli::trimSpace(a).empty()) {
      want = cli::trimSpace(a);
      break;
    }
  }
  FUZZ_CHECK(first == want);
  return 0;
}
