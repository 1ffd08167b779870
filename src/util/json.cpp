#include "util/json.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include "util/utf8.h"

namespace ivra::json {
namespace {

// <, > and & are never structural in JSON text, so every one of them in the output stands inside
// a string and can be replaced by its escape.
std::string escapeHtmlChars(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

template <typename J>
std::string dump(const J& v, int indent) {
  return escapeHtmlChars(v.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Builds the value as the library's own reader does, but gives up at the first array or object
// nested deeper than kMaxDepth. Reading is iterative, yet copying, comparing and writing a value
// recurse once per level: a body nested a hundred thousand deep would overflow the stack in
// whatever touched it next.
class DepthLimitedReader : public nlohmann::detail::json_sax_dom_parser<Value> {
 public:
  explicit DepthLimitedReader(Value& root) : json_sax_dom_parser(root, true) {}

  bool start_object(std::size_t n) { return enter() && json_sax_dom_parser::start_object(n); }
  bool start_array(std::size_t n) { return enter() && json_sax_dom_parser::start_array(n); }
  bool end_object() {
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }

  bool tooDeep() const { return tooDeep_; }

 private:
  bool enter() {
    if (++depth_ <= kMaxDepth) return true;
    tooDeep_ = true;
    return false;
  }

  int depth_ = 0;
  bool tooDeep_ = false;
};

Result<Value> parse(std::string_view body, bool whole) {
  const std::string text = utf8::toValid(body);
  Value v;
  DepthLimitedReader reader(v);
  bool complete = false;
  try {
    // Strict reading also requires that nothing but white space follows the value. It is the
    // reader that must judge that: after a number it has already taken the next character.
    complete = Value::sax_parse(text, &reader, nlohmann::json::input_format_t::json, whole);
  } catch (const nlohmann::json::exception& e) {
    return Error(std::string("json: ") + e.what());
  }
  if (reader.tooDeep()) {
    return Error("json: document nested deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  if (!complete) return Error("json: invalid document");
  return v;
}

// ASCII letters only, as abseil's EqualsIgnoreCase compares; written out because this file is
// also built into the Windows test core, which has abseil's headers but not its libraries.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

const char* typeName(const Value& v) {
  if (v.is_number()) return "number";
  return v.type_name();
}

}  // namespace

std::string encode(const Sorted& v) { return dump(v, -1); }
std::string encode(const Value& v) { return dump(v, -1); }
std::string encodeIndented(const Value& v) { return dump(v, 2); }

Result<Value> decodeFirst(std::string_view body) { return parse(body, false); }
Result<Value> decodeWhole(std::string_view body) { return parse(body, true); }

Field field(std::string_view name, std::string& out) {
  return {name, [&out](const Value& v, Mode) {
            if (!v.is_string()) return false;
            out = v.get<std::string>();
            return true;
          }};
}

Field field(std::string_view name, std::int64_t& out) {
  return {name, [&out](const Value& v, Mode) {
            if (v.is_number_unsigned()) {
              auto u = v.get<std::uint64_t>();
              if (u > static_cast<std::uint64_t>(INT64_MAX)) return false;
              out = static_cast<std::int64_t>(u);
              return true;
            }
            if (!v.is_number_integer()) return false;
            out = v.get<std::int64_t>();
            return true;
          }};
}

Field field(std::string_view name, bool& out) {
  return {name, [&out](const Value& v, Mode) {
            if (!v.is_boolean()) return false;
            out = v.get<bool>();
            return true;
          }};
}

Field field(std::string_view name, std::vector<std::string>& out) {
  return {name, [&out](const Value& v, Mode m) {
            if (!v.is_array()) return false;
            std::vector<std::string> items;
            for (const auto& e : v) {
              if (e.is_string()) {
                items.push_back(e.get<std::string>());
              } else if (e.is_null() || m == Mode::kLenient) {
                items.emplace_back();
              } else {
                return false;
              }
            }
            out = std::move(items);
            return true;
          }};
}

Field field(std::string_view name, Value& out) {
  return {name, [&out](const Value& v, Mode) {
            out = v;
            return true;
          }};
}

Status decodeRecord(const Value& v, Mode mode, std::initializer_list<Field> fields) {
  if (v.is_null()) return OkStatus();
  if (!v.is_object()) {
    if (mode == Mode::kLenient) return OkStatus();
    return Error(std::string("json: cannot decode ") + typeName(v) + " into an object");
  }
  for (const auto& [key, member] : v.items()) {
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.name == key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const Field& f : fields) {
        if (equalFold(f.name, key)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr || member.is_null()) continue;
    if (!match->set(member, mode) && mode == Mode::kStrict) {
      return Error("json: cannot decode " + std::string(typeName(member)) + " into field \"" +
                   std::string(match->name) + "\"");
    }
  }
  return OkStatus();
}

}  // namespace ivra::json
