#include "util/printable.h"

#include <fmt/format.h>

#include <cstdint>
#include <utility>

#include "util/utf8.h"

namespace ivra {
namespace {

// The two-character escape of a control that has one, or nullptr.
const char* shortEscape(unsigned char c) {
  static constexpr std::pair<unsigned char, const char*> kEscapes[] = {
      {'\a', "\\a"}, {'\b', "\\b"}, {'\f', "\\f"}, {'\n', "\\n"},
      {'\r', "\\r"}, {'\t', "\\t"}, {'\v', "\\v"},
  };
  for (const auto& [byte, escape] : kEscapes) {
    if (byte == c) return escape;
  }
  return nullptr;
}

// Whether a code point above U+007F shows as a character of its own. Not: the C1 controls, the
// spaces other than the blank, the line and paragraph separators, the format characters
// (invisible, or steering the direction of what follows), every other code point that Unicode
// marks default-ignorable (variation selectors, the combining grapheme joiner, the Hangul
// fillers that render as nothing, tags), private use and noncharacters.
bool shows(char32_t cp) {
  static constexpr struct {
    char32_t first, last;
  } kHidden[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x34F, 0x34F},     {0x600, 0x605},
      {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},
      {0x8E2, 0x8E2},     {0x115F, 0x1160},   {0x1680, 0x1680},   {0x17B4, 0x17B5},
      {0x180B, 0x180F},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},
      {0x3000, 0x3000},   {0x3164, 0x3164},   {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},
      {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},
      {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
  };
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // U+FFFE and U+FFFF of every plane
  for (const auto& r : kHidden) {
    if (cp >= r.first && cp <= r.last) return false;
  }
  return true;
}

// Appends s to out escaped as printable() describes; `quoting` escapes '"' and '\' as well.
void escapeInto(std::string& out, std::string_view s, bool quoting) {
  out.reserve(out.size() + s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (quoting && (c == '"' || c == '\\')) {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
    } else if (const char* e = shortEscape(c)) {
      out += e;
      ++i;
    } else if (std::size_t len = utf8::sequenceLength(s, i); len < 2) {
      // A C0 control or DEL (one-byte sequences), or a byte that starts no valid sequence.
      out += fmt::format("\\x{:02x}", c);
      ++i;
    } else if (char32_t cp = utf8::decodeAt(s, i).value; !shows(cp)) {
      out += cp < 0x10000 ? fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp))
                          : fmt::format("\\U{:08x}", static_cast<std::uint32_t>(cp));
      i += len;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
}

}  // namespace

std::string printable(std::string_view s) {
  std::string out;
  escapeInto(out, s, false);
  return out;
}

std::string quoteText(std::string_view s) {
  std::string out = "\"";
  escapeInto(out, s, true);
  out += '"';
  return out;
}

}  // namespace ivra
