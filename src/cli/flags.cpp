/*
 * Turns command-line arguments into a map of names to values, and standard input into trimmed
 * answers. truthy, falsy and firstNonEmpty trim their input themselves, while answeredYes compares
 * it as given and so needs an answer that prompt has already trimmed. A ConsoleReader describes
 * only its latest read, so its state must be checked before the next question.
 */
#include "cli/flags.h"

#include <absl/strings/ascii.h>

#include <istream>
#include <ostream>

#include "util/utf8.h"

namespace ivra::cli {
namespace {

// White space by Unicode's White_Space property.
bool isSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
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
  std::vector<std::string> strays;
  return parseFlags(args, strays);
}

Flags parseFlags(const std::vector<std::string>& args, std::vector<std::string>& strays) {
  Flags flags;
  auto isFlag = [](const std::string& a) { return a.rfind("--", 0) == 0; };
  for (size_t i = 0; i < args.size(); ++i) {
    if (!isFlag(args[i])) {
      strays.push_back(args[i]);
      continue;
    }
    std::string body = args[i].substr(2);
    // The first '=' splits, so --a=b=c stores "b=c" under a. --a= stores "", which get() reports
    // like an absent name.
    if (auto eq = body.find('='); eq != std::string::npos) {
      flags.set(body.substr(0, eq), body.substr(eq + 1));
    } else if (i + 1 < args.size() && !isFlag(args[i + 1])) {
      // Moving i on keeps the value from being read again as a stray. A single-dash word counts as
      // a value: --a -5 stores "-5".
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
    utf8::CodePoint c = utf8::decodeAt(s, begin);
    if (!isSpace(c.value)) break;
    begin += c.length;
  }
  size_t end = begin;  // end of the last non-space code point
  // Inner white space moves i but not end, so it survives: "a b " gives end 3.
  for (size_t i = begin; i < s.size();) {
    utf8::CodePoint c = utf8::decodeAt(s, i);
    i += c.length;
    if (!isSpace(c.value)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

bool truthy(std::string_view s) {
  // Lower-casing only the ASCII letters gives the same answers as full Unicode lower-casing
  // here: no other character lower-cases to a letter of the five accepted words.
  std::string t = absl::AsciiStrToLower(trimSpace(s));
  return t == "1" || t == "y" || t == "on" || t == "yes" || t == "true";
}

bool falsy(std::string_view s) {
  std::string t = absl::AsciiStrToLower(trimSpace(s));
  return t == "0" || t == "n" || t == "off" || t == "no" || t == "false";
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
  endedEmpty_ = overlong_ = false;
  char c;
  // The size is tested first, so no byte beyond the bound is taken from the stream.
  while (line.size() < kMaxInputLine && in_.get(c)) {
    line += c;
    if (c == '\n') return true;
  }
  // A line feed as byte 65536 has already returned true; 65536 bytes without one are overlong.
  if (line.size() >= kMaxInputLine) {
    overlong_ = true;
  } else {
    endedEmpty_ = line.empty();
  }
  return false;
}

std::string prompt(ConsoleReader& reader, std::string_view label, std::ostream& out) {
  out << label << std::flush;
  std::string line;
  // The result is ignored because a last line without a line feed returns false yet holds an
  // answer.
  reader.readLine(line);
  return trimSpace(line);
}

}  // namespace ivra::cli
