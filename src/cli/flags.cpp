#include "cli/flags.h"

#include <istream>
#include <ostream>

namespace ivra::cli {
namespace {

// Decodes one UTF-8 code point at s[i]; returns its length (1 for a stray byte).
size_t decodeAt(std::string_view s, size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return 1;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  return len;
}

// White space by Unicode's White_Space property.
bool isSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string Flags::get(const std::string& name) const {
  auto it = values_.find(name);
  return it == values_.end() ? std::string() : it->second;
}

Flags parseFlags(const std::vector<std::string>& args) {
  Flags flags;
  auto isFlag = [](const std::string& a) { return a.rfind("--", 0) == 0; };
  for (size_t i = 0; i < args.size(); ++i) {
    if (!isFlag(args[i])) continue;
    std::string body = args[i].substr(2);
    if (auto eq = body.find('='); eq != std::string::npos) {
      flags.set(body.substr(0, eq), body.substr(eq + 1));
    } else if (i + 1 < args.size() && !isFlag(args[i + 1])) {
      flags.set(body, args[++i]);
    } else {
      flags.set(body, "true");
    }
  }
  return flags;
}

std::string trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp;
    size_t len = decodeAt(s, begin, cp);
    if (!isSpace(cp)) break;
    begin += len;
  }
  size_t end = begin;  // end of the last non-space code point
  for (size_t i = begin; i < s.size();) {
    char32_t cp;
    size_t len = decodeAt(s, i, cp);
    i += len;
    if (!isSpace(cp)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

bool truthy(std::string_view s) {
  // Lower-casing only the ASCII letters gives the same answers as full Unicode lower-casing
  // here: no other character lower-cases to a letter of the five accepted words.
  std::string t = trimSpace(s);
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return t == "1" || t == "y" || t == "on" || t == "yes" || t == "true";
}

bool answeredYes(std::string_view answer) { return answer == "y" || answer == "Y"; }

std::string firstNonEmpty(const std::vector<std::string>& values) {
  for (const auto& v : values) {
    std::string t = trimSpace(v);
    if (!t.empty()) return t;
  }
  return {};
}

ConsoleReader::ConsoleReader(std::istream& in) : in_(in) {}

bool ConsoleReader::readLine(std::string& line) {
  line.clear();
  char c;
  while (in_.get(c)) {
    line += c;
    if (c == '\n') return true;
  }
  return false;
}

std::string prompt(ConsoleReader& reader, std::string_view label, std::ostream& out) {
  out << label << std::flush;
  std::string line;
  reader.readLine(line);
  return trimSpace(line);
}

}  // namespace ivra::cli
