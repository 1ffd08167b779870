/*
 * Checks how JSON values become text and how text becomes values and then records. The writing
 * tests compare encoded output byte for byte, so they pin key order, escaping and indentation.
 * Reading goes in two stages: decodeFirst, which stops after one value, or decodeWhole, which
 * accepts only whitespace after it, yields a Value, and decodeRecord then moves its members into
 * C++ fields under a strict or lenient mode. The tests share helpers but no state.
 */
#include "util/json.h"

#include <gtest/gtest.h>

namespace ivra::json {
namespace {

TEST(JsonWrite, MapKeysAscendRecordsKeepFieldOrder) {
  Sorted m;
  m["storageId"] = "s";
  m["kind"] = "day";
  // Order is by byte value, not alphabet: 'Z' is 0x5A and 'k' is 0x6B, so the key added last comes
  // out first.
  m["Z"] = 1;
  EXPECT_EQ(encode(m), R"({"Z":1,"kind":"day","storageId":"s"})");

  Value r = Value::object();
  r["snapshot_id"] = "x";
  r["bytes"] = 2;
  r["files_new"] = 3;
  EXPECT_EQ(encode(r), R"({"snapshot_id":"x","bytes":2,"files_new":3})");
}

TEST(JsonWrite, EscapesHtmlCharactersAndReplacesInvalidUtf8) {
  Sorted m;
  m["t"] = "<a & b>";
  EXPECT_EQ(encode(m), R"({"t":"\u003ca \u0026 b\u003e"})");
  // Each bad byte gets its own U+FFFD (EF BF BD), so two bytes in a row give two replacements, not
  // one.
  m["t"] = std::string("ok\xff\xfe end");
  EXPECT_EQ(encode(m), "{\"t\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD end\"}");
  // Control characters and quotes keep standard escapes; other Unicode passes as UTF-8.
  m["t"] = "q\"\\\n\x01\xC3\xA9";
  EXPECT_EQ(encode(m), "{\"t\":\"q\\\"\\\\\\n\\u0001\xC3\xA9\"}");
}

TEST(JsonWrite, NullListVersusEmptyArrayAndIndentation) {
  Value v = Value::object();
  v["a"] = nullptr;
  v["b"] = Value::array();
  EXPECT_EQ(encode(v), R"({"a":null,"b":[]})");
  Value nested = Value::object();
  nested["x"] = Value::array({"C:\\Users"});
  // The string holds one backslash; JSON doubles it, and this literal doubles it again, hence
  // four.
  EXPECT_EQ(encodeIndented(nested), "{\n  \"x\": [\n    \"C:\\\\Users\"\n  ]\n}");
}

TEST(JsonRead, FirstValueOnlyAndWholeValue) {
  auto v = decodeFirst(R"({"a":1} trailing garbage {)");
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ((*v)["a"], 1);
  EXPECT_FALSE(decodeWhole(R"({"a":1} x)").ok());
  EXPECT_TRUE(decodeWhole("{\"a\":1} \r\n\t").ok());
  // A number's end is only known from the character after it, which must be judged all the same.
  EXPECT_FALSE(decodeWhole("12]").ok());
  EXPECT_FALSE(decodeWhole("1x").ok());
  EXPECT_TRUE(decodeWhole("12 \n").ok());
  EXPECT_EQ(decodeFirst("12]").value(), 12);
  EXPECT_FALSE(decodeFirst("").ok());
  EXPECT_FALSE(decodeFirst("not json").ok());
}

TEST(JsonRead, InvalidUtf8IsReplacedNotRejected) {
  // The literal is split because 'b' is a hex digit: "\xffb" would be read as a single escape.
  auto v = decodeFirst(std::string("{\"p\":\"a\xff") + "b\"}");
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ((*v)["p"], "a\xEF\xBF\xBD" "b");
}

std::string nestedArrays(int depth) {
  return std::string(static_cast<size_t>(depth), '[') +
         std::string(static_cast<size_t>(depth), ']');
}

// Depth 2 gives {"a":{"a":1}}. The number at the core is no level of its own, so kMaxDepth objects
// around it still pass.
std::string nestedObjects(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "{\"a\":";
  s += "1";
  return s + std::string(static_cast<size_t>(depth), '}');
}

TEST(JsonRead, NestingIsLimited) {
  // The number is spelled out here while the cases build on kMaxDepth, so a changed limit in the
  // message has to be repeated in this text.
  const std::string tooDeep = "json: document nested deeper than 128 levels";
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  } cases[] = {
      {"arrays at the limit", nestedArrays(kMaxDepth), true},
      {"objects at the limit", nestedObjects(kMaxDepth), true},
      {"arrays one beyond", nestedArrays(kMaxDepth + 1), false},
      {"objects one beyond", nestedObjects(kMaxDepth + 1), false},
      // A command list nested this deep used to overflow the stack when its params were copied.
      {"a hundred thousand deep",
       R"({"commands":[{"id":"x","params":)" + nestedArrays(100000) + "}]}", false},
      {"unclosed", std::string(1000000, '['), false},
      {"brackets in a string are text", "\"" + std::string(1000, '[') + "\"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both decoders must keep one signature, since the braced list deduces a single function
    // pointer type.
    for (auto decode : {decodeFirst, decodeWhole}) {
      auto v = decode(c.body);
      ASSERT_EQ(v.ok(), c.ok);
      if (!c.ok) {
        // For the unclosed body this also shows that the depth limit is reported before the
        // missing end.
        EXPECT_EQ(v.error().message(), tooDeep);
        continue;
      }
      Value copy = *v;  // recursive copy and encoding stay within the limit
      EXPECT_EQ(decodeWhole(encode(copy)).value(), *v);
    }
  }
  // Only the first value counts: whatever nesting follows it is never read.
  EXPECT_TRUE(decodeFirst("{} " + nestedArrays(100000)).ok());
}

struct Rec {
  std::string ClientID;
  std::int64_t N = 0;
  bool Flag = false;
  std::vector<std::string> List;
};

// Has the shape recordListField expects of its element decoder, so one mapping serves single
// records and lists. Members absent from the input keep the defaults set in Rec.
Status decodeRec(const Value& v, Mode m, Rec& r) {
  return decodeRecord(v, m,
                      {field("clientId", r.ClientID), field("n", r.N), field("flag", r.Flag),
                       field("list", r.List)});
}

TEST(JsonRead, RecordMatchingRules) {
  struct Case {
    const char* name;
    const char* body;
    Mode mode;
    bool ok;
    Rec want;
  };
  const Case cases[] = {
      {"exact keys", R"({"clientId":"c","n":5,"flag":true,"list":["a"]})", Mode::kStrict, true,
       {"c", 5, true, {"a"}}},
      {"case-insensitive key", R"({"ClientId":"c","N":7})", Mode::kStrict, true, {"c", 7, false, {}}},
      {"unknown ignored, null leaves empty", R"({"other":1,"clientId":null})", Mode::kStrict, true,
       {}},
      {"later duplicate wins", R"({"clientId":"a","clientId":"b"})", Mode::kStrict, true,
       {"b", 0, false, {}}},
      {"later case variant wins", R"({"clientId":"a","CLIENTID":"b"})", Mode::kStrict, true,
       {"b", 0, false, {}}},
      {"strict type error", R"({"clientId":5})", Mode::kStrict, false, {}},
      {"strict fraction into integer", R"({"n":1.5})", Mode::kStrict, false, {}},
      {"lenient skips wrong type", R"({"clientId":5,"flag":true})", Mode::kLenient, true,
       {"", 0, true, {}}},
      {"null body is empty record", "null", Mode::kStrict, true, {}},
      {"array body strict", "[1]", Mode::kStrict, false, {}},
      {"array body lenient", "[1]", Mode::kLenient, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = decodeFirst(c.body);
    // Even the bodies expected to fail are valid JSON, so a failure below comes from matching the
    // record, not from parsing.
    ASSERT_TRUE(v.ok());
    // A fresh record for each case keeps values of an earlier one from passing as defaults.
    Rec r;
    Status st = decodeRec(*v, c.mode, r);
    EXPECT_EQ(st.ok(), c.ok);
    // After a strict error the record's contents are left unchecked; callers can't rely on them
    // from this test.
    if (!c.ok) continue;
    EXPECT_EQ(r.ClientID, c.want.ClientID);
    EXPECT_EQ(r.N, c.want.N);
    EXPECT_EQ(r.Flag, c.want.Flag);
    EXPECT_EQ(r.List, c.want.List);
  }
}

TEST(JsonRead, ListsOfRecords) {
  std::vector<Rec> items;
  auto v = decodeFirst(R"({"items":[{"clientId":"a"},null,{"n":2}]})");
  ASSERT_TRUE(v.ok());
  ASSERT_TRUE(decodeRecord(*v, Mode::kStrict,
                           {recordListField<Rec>("items", items, decodeRec)})
                  .ok());
  // The null takes a place in the list, so {"n":2} lands at index 2 rather than 1.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].ClientID, "a");
  EXPECT_EQ(items[2].N, 2);
  // One element of the wrong type fails the whole strict decode, not just that element.
  auto bad = decodeFirst(R"({"items":[{"clientId":1}]})");
  EXPECT_FALSE(
      decodeRecord(*bad, Mode::kStrict, {recordListField<Rec>("items", items, decodeRec)}).ok());
}

}  // namespace
}  // namespace ivra::json
