/*
 * Copies the arguments after the program's name, or none when argv is null; the console needs no
 * setup.
 */
#include "platform/program_args.h"

namespace ivra::platform {

std::vector<std::string> programArgs(int argc, char** argv) {
  if (argc <= 1 || argv == nullptr) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

void useUtf8Console() {}

}  // namespace ivra::platform
