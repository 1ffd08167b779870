/*
 * Checks the ledger's text form and its file. Decoding and encoding are tested on strings alone;
 * the file tests work in the state folder that the whole test process shares, so each of them has
 * to leave that folder present for the others.
 */
#include "agent/ledger.h"

#include <gtest/gtest.h>

#include "data_dir.h"
#include "platform/fs.h"

namespace ivra::agent {
namespace {

// Text that is not one whole JSON object gives an empty ledger, even when a valid object comes
// first and only the tail is wrong. Inside a valid object a non-string value keeps its key with an
// empty date, an unknown key is kept, and the last of two equal keys wins.
TEST(LedgerDecode, MalformedFilesAndOddMembers) {
  using Dates = std::map<std::string, std::string>;
  struct Case {
    const char* text;
    Dates want;
  } cases[] = {
      {"", {}},
      {"not json", {}},
      {"null", {}},
      {"[\"day\"]", {}},
      {"\"2025-09-02\"", {}},
      {"{\"day\":\"2025-09-02\"} trailing", {}},
      {"{\"day\":5,\"week\":\"2025-09-02\"}", {{"day", ""}, {"week", "2025-09-02"}}},
      {"{\"day\":null,\"month\":[1],\"week\":{}}", {{"day", ""}, {"month", ""}, {"week", ""}}},
      {"{\"day\":\"2025-09-01\",\"day\":\"2025-09-02\"}", {{"day", "2025-09-02"}}},
      {"{\"odd\":\"x\",\"day\":\"2025-09-02\"}", {{"day", "2025-09-02"}, {"odd", "x"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeLedger(c.text).dates, c.want) << c.text;
  }
}

TEST(LedgerEncode, CompactSortedWithoutLineFeed) {
  Ledger l;
  // Given out of order on purpose: the output must be sorted by key, day before month before week.
  l.dates = {{"week", "2025-09-02"}, {"month", "2025-09-02"}, {"day", "2025-09-01"}};
  EXPECT_EQ(encodeLedger(l),
            "{\"day\":\"2025-09-01\",\"month\":\"2025-09-02\",\"week\":\"2025-09-02\"}");
  EXPECT_EQ(encodeLedger(Ledger{}), "{}");
}

TEST(LedgerFile, SaveReplacesWholeFileWithPrivateMode) {
  testing::testDataDir();
  // Seeded with mode 0644 and extra text, so the checks below show that a save replaces both the
  // content and the mode.
  ASSERT_TRUE(
      platform::writeFile(ledgerPath(), "{\"day\":\"2020-01-01\",\"odd\":7} and more", 0644));
  Ledger l = loadLedger();
  EXPECT_TRUE(l.dates.empty());  // not valid JSON as a whole

  l.dates["week"] = "2025-09-02";
  ASSERT_TRUE(l.save().ok());
  auto text = platform::readFile(ledgerPath());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "{\"week\":\"2025-09-02\"}");
  auto st = platform::statNoFollow(ledgerPath());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->mode, 0600);
  EXPECT_EQ(loadLedger().dates, l.dates);

  // No temporary file is left beside it.
  auto entries = platform::listDir(testing::testDataDir() + "/state");
  ASSERT_TRUE(entries.ok());
  // Holds only while nothing else in this process writes to the state folder.
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "ledger.json");
}

TEST(LedgerFile, MissingFileIsEmptyAndMissingFolderFailsTheSave) {
  testing::testDataDir();
  const std::string state = testing::testDataDir() + "/state";
  // Removes the folder other tests use too; the last line of this test makes it again.
  ASSERT_TRUE(platform::removeTree(state).ok());
  EXPECT_TRUE(loadLedger().dates.empty());
  Ledger l;
  l.dates["day"] = "2025-09-02";
  // The state folder is install's to make: nothing is written, and the caller learns it.
  EXPECT_FALSE(l.save().ok());
  EXPECT_FALSE(platform::statNoFollow(state)->exists);
  ASSERT_TRUE(platform::makeDirs(state, 0700).ok());
}

}  // namespace
}  // namespace ivra::agent
