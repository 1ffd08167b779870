#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/commands.h"
#include "config/config.h"
#include "support/helpers.h"
#include "support/temp_dir.h"

namespace ivra::cli {
namespace {

namespace fs = std::filesystem;

// The service goes first, so that a running agent no longer holds its files, and a service that
// cannot be removed (no administrator rights, say) still leaves no key or configuration behind.
TEST(Wipe, RemovesTheServiceThenTheDataDirectoryWhateverTheServiceDid) {
  struct Case {
    Status service;
    const char* err;
  } cases[] = {
      {OkStatus(), ""},
      {Error("open service ivra-agent: access denied"),
       "warning: service uninstall failed: open service ivra-agent: access denied\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    testing::TempDir tmp;
    testing::ScopedEnv programData("ProgramData", tmp.path());
    const std::string base = config::BaseDir();
    fs::create_directories(base + "/state");
    std::ofstream(base + "/state/client.key") << "key";
    std::ofstream(base + "/agent.json") << "{}";

    std::istringstream in;
    std::ostringstream out, err;
    Console console{in, out, err};
    bool dataThereAtServiceRemoval = false;
    Wiped w = wipe(console, [&] {
      dataThereAtServiceRemoval = fs::exists(base + "/state/client.key");
      return c.service;
    });
    EXPECT_TRUE(dataThereAtServiceRemoval);
    EXPECT_EQ(w.service, c.service.ok());
    EXPECT_TRUE(w.data.ok());
    EXPECT_FALSE(fs::exists(base));
    // The folder above goes with it once it is empty.
    EXPECT_FALSE(fs::exists(fs::path(base).parent_path()));
    EXPECT_TRUE(fs::exists(tmp.path()));
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), c.err);
  }
}

// Whatever else is in the folder above the data directory keeps it.
TEST(Wipe, KeepsTheFolderAboveWhenItHoldsMore) {
  testing::TempDir tmp;
  testing::ScopedEnv programData("ProgramData", tmp.path());
  const std::string base = config::BaseDir();
  const fs::path parent = fs::path(base).parent_path();
  fs::create_directories(base);
  std::ofstream(parent / "other.txt") << "another program's";
  std::istringstream in;
  std::ostringstream out, err;
  Console console{in, out, err};
  Wiped w = wipe(console, [] { return OkStatus(); });
  EXPECT_TRUE(w.data.ok());
  EXPECT_FALSE(fs::exists(base));
  EXPECT_TRUE(fs::exists(parent / "other.txt"));
}

}  // namespace
}  // namespace ivra::cli
