/*
 * Checks the folder listing first as a function and then as the "listdir" command. The fixture
 * builds a small tree in a temp folder for each test, with entries that must appear and entries
 * that must not. The command test runs the same tree through an agent and compares the whole
 * reported body.
 */
#include "agent/listdir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "harness.h"

namespace ivra::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

class ListDir : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path();
    // Parents come before children, since create_directory makes a single level. "b" and "B" are
    // separate folders only on a file system that tells case apart.
    for (const char* d : {"b", "B", "a", ".hidden", "a/deeper", "empty"})
      fs::create_directory(root + "/" + d);
    std::ofstream(root + "/file.txt") << "x";
    // The link leads to a real folder, so its absence from the listing shows that links are not
    // followed.
    fs::create_directory_symlink(root + "/a", root + "/link-to-a");
  }
  testing::TempDir tmp;
  std::string root;
};

TEST_F(ListDir, KeepsRealFoldersSortedByBytesAsFullPaths) {
  auto l = listFolders(root);
  ASSERT_TRUE(l.ok()) << l.error().message();
  EXPECT_EQ(l->path, root);
  // Capitals sort before small letters by byte value, so "B" precedes "a". The hidden folder, the
  // file and the link are left out, and "a/deeper" is not a direct child.
  EXPECT_THAT(l->dirs(), ElementsAre(root + "/B", root + "/a", root + "/b", root + "/empty"));
}

TEST_F(ListDir, CleansThePathLexically) {
  // Repeated slashes, "." and ".." are folded away: "/b/../a/../" steps into b and out, into a and
  // out, and ends at the root again.
  for (std::string p : {root + "/", root + "//a/..//./", root + "/b/../a/../"}) {
    auto l = listFolders(p);
    ASSERT_TRUE(l.ok()) << p;
    EXPECT_EQ(l->path, root) << p;
    EXPECT_EQ(l->dirs().size(), 4u) << p;
  }
}

TEST_F(ListDir, EmptyFolderAndErrors) {
  auto empty = listFolders(root + "/empty");
  ASSERT_TRUE(empty.ok());
  EXPECT_THAT(empty->dirs(), IsEmpty());
  EXPECT_FALSE(listFolders(root + "/missing").ok());
  EXPECT_FALSE(listFolders(root + "/file.txt").ok());
}

TEST_F(ListDir, ReportBodies) {
  testing::Harness h;
  // The message is taken from a real failing call, so the expected body does not depend on its
  // wording.
  auto missing = listFolders(root + "/missing");
  ASSERT_FALSE(missing.ok());
  // A path that is absent or not a string is answered with "/" as the one folder and an empty
  // path. The other cases get the cleaned path back, so "/empty/" returns without its last slash.
  struct Case {
    std::string params;
    std::string body;
  } cases[] = {
      {"{}", R"({"error":"","result":{"dirs":["/"],"path":""},"status":"done"})"},
      {R"({"path":7})", R"({"error":"","result":{"dirs":["/"],"path":""},"status":"done"})"},
      {R"({"path":")" + root + R"(/empty/"})",
       R"({"error":"","result":{"dirs":[],"path":")" + root + R"(/empty"},"status":"done"})"},
      {R"({"path":")" + root + R"(/a"})", R"({"error":"","result":{"dirs":[")" + root +
                                              R"(/a/deeper"],"path":")" + root +
                                              R"(/a"},"status":"done"})"},
      {R"({"path":")" + root + R"(/missing"})",
       json::encode(json::Sorted{
           {"error", missing.error().message()}, {"result", nullptr}, {"status", "error"}})},
  };
  int n = 0;
  for (const auto& c : cases) {
    // An id for each case gives each report its own path, so the filter below finds that case's
    // report alone.
    std::string id = "L" + std::to_string(n++);
    h.agent->handleCommand(Context::background(), id, "listdir",
                           json::decodeWhole(c.params).value());
    auto reports = h.calls("/_ivra/commands/" + id + "/result");
    ASSERT_EQ(reports.size(), 1u) << c.params;
    EXPECT_EQ(reports[0], "POST /_ivra/commands/" + id + "/result " + c.body);
  }
}

}  // namespace
}  // namespace ivra::agent
