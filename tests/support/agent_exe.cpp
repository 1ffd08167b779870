#include "agent_exe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "temp_dir.h"

namespace ivra::testing {

const std::string& rootOnlyCopy(const std::string& built) {
  static std::mutex mu;
  static std::unique_ptr<TempDir> dir;
  static std::map<std::string, std::string> copies;
  std::lock_guard lock(mu);
  auto it = copies.find(built);
  if (it != copies.end()) return it->second;
  std::string path = built;
  if (::geteuid() == 0) {
    try {
      if (!dir) {
        dir = std::make_unique<TempDir>(kRootOnlyParent);
        // Other users run the agent too (an unprivileged health check).
        ::chmod(dir->path().c_str(), 0755);
      }
      const std::string copy = dir->file(std::filesystem::path(built).filename().string());
      std::error_code ec;
      std::filesystem::copy_file(built, copy, std::filesystem::copy_options::overwrite_existing,
                                 ec);
      if (!ec && ::chmod(copy.c_str(), 0755) == 0) path = copy;
    } catch (const std::exception&) {
      // No root-only folder to be had: the build's own binary serves.
    }
  }
  return copies.emplace(built, path).first->second;
}

}  // namespace ivra::testing
