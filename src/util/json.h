// The one JSON module: every byte the agent writes or reads as JSON goes through here, so that
// a server written in another language sees exactly the same bytes from us every time.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace ivra::json {

// A JSON value whose objects write their members in ascending byte order of their names,
// whatever order they were added in: for objects built from maps.
using Sorted = nlohmann::json;
// A JSON value whose objects keep their members in the order they were added or read: records
// and everything read.
using Value = nlohmann::ordered_json;

// Compact text; <, > and & inside strings become \u003c, \u003e, \u0026; invalid UTF-8 becomes
// U+FFFD. Never fails.
std::string encode(const Sorted& v);
std::string encode(const Value& v);
// The same rules, indented by two blanks per level, with no final line feed.
std::string encodeIndented(const Value& v);

// The deepest nesting of arrays and objects a document may have; the top-level value is level 1.
// A deeper document fails to decode with "json: document nested deeper than 128 levels".
inline constexpr int kMaxDepth = 128;

// Reads the first JSON value of `body`; whatever follows it is ignored. Invalid UTF-8 inside
// strings is replaced by U+FFFD. Of two members with the same name the later one counts.
Result<Value> decodeFirst(std::string_view body);
// Like decodeFirst, but the value may be followed by nothing except white space.
Result<Value> decodeWhole(std::string_view body);

// Strict decoding fails on a member of the wrong JSON type; lenient decoding skips it.
enum class Mode { kStrict, kLenient };

// One field of a record: its JSON member name and how to store a member's value into it.
// `set` is called only for members that are present and not null; it returns false when the
// value has the wrong type.
struct Field {
  std::string_view name;
  std::function<bool(const Value&, Mode)> set;
};

Field field(std::string_view name, std::string& out);
Field field(std::string_view name, std::int64_t& out);
Field field(std::string_view name, bool& out);
Field field(std::string_view name, std::vector<std::string>& out);
Field field(std::string_view name, Value& out);  // any JSON value, kept as it is

// A nested record: `decode` fills it from an object value.
template <typename T>
Field recordField(std::string_view name, T& out,
                  std::function<Status(const Value&, Mode, T&)> decode) {
  return Field{name, [&out, decode](const Value& v, Mode m) {
                 if (!v.is_object()) return false;
                 return decode(v, m, out).ok();
               }};
}

// A list of nested records.
template <typename T>
Field recordListField(std::string_view name, std::vector<T>& out,
                      std::function<Status(const Value&, Mode, T&)> decode) {
  return Field{name, [&out, decode](const Value& v, Mode m) {
                 if (!v.is_array()) return false;
                 std::vector<T> items;
                 for (const auto& e : v) {
                   T item{};
                   if (e.is_object()) {
                     if (!decode(e, m, item).ok()) return false;  // only strict decoding fails
                   } else if (!e.is_null() && m == Mode::kStrict) {
                     return false;
                   }
                   items.push_back(std::move(item));
                 }
                 out = std::move(items);
                 return true;
               }};
}

// Fills fields from an object. A member matches the field of the same name, or otherwise the
// field whose name differs only in letter case; members matching no field are ignored; absent
// and null members leave their field as it was. A null value decodes to nothing; any other
// non-object fails in strict mode.
Status decodeRecord(const Value& v, Mode mode, std::initializer_list<Field> fields);

}  // namespace ivra::json
