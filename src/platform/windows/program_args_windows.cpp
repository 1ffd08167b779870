/*
 * Takes the program's arguments as UTF-8 from the process's UTF-16 command line, and switches
 * console output to UTF-8.
 */
#include "platform/program_args.h"
#include "platform/windows/win32.h"
// After windows.h.
#include <shellapi.h>

namespace ivra::platform {

std::vector<std::string> programArgs(int /*argc*/, char** /*argv*/) {
  std::vector<std::string> out;
  int n = 0;
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (args == nullptr) return out;
  // Index 0 is the program itself, so the copy starts at 1.
  for (int i = 1; i < n; ++i) out.push_back(win::narrow(args[i]));
  ::LocalFree(args);
  return out;
}

void useUtf8Console() { ::SetConsoleOutputCP(CP_UTF8); }

}  // namespace ivra::platform
