// A private folder under /tmp (or another parent) for one test, removed with everything in it when
// the test ends.
#pragma once

#include <string>

namespace ivra::testing {

// A parent that only root may write, sticky or not, for a test of what must not lie below a
// folder others may write (as /tmp is).
inline constexpr const char* kRootOnlyParent = "/run";

class TempDir {
 public:
  TempDir();
  // Under `parent` instead, which must exist.
  explicit TempDir(const std::string& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with a relative name.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace ivra::testing
