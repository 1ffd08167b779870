#include "support/sddl.h"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace ivra::testing {
namespace {

Result<std::string> sidOf(std::string_view text) {
  if (text.rfind("S-1-", 0) == 0) return std::string(text);
  static const std::pair<std::string_view, std::string_view> aliases[] = {
      {"AN", "S-1-5-7"},      {"AU", "S-1-5-11"},     {"BA", "S-1-5-32-544"},
      {"BG", "S-1-5-32-546"}, {"BU", "S-1-5-32-545"}, {"CG", "S-1-3-1"},
      {"CO", "S-1-3-0"},      {"IU", "S-1-5-4"},      {"LS", "S-1-5-19"},
      {"NS", "S-1-5-20"},     {"OW", "S-1-3-4"},      {"PU", "S-1-5-32-547"},
      {"SY", "S-1-5-18"},     {"WD", "S-1-1-0"},      {"AC", "S-1-15-2-1"},
  };
  for (const auto& [alias, sid] : aliases) {
    if (alias == text) return std::string(sid);
  }
  return Error("unknown SID \"" + std::string(text) + "\"");
}

Result<std::uint32_t> rightsOf(std::string_view text) {
  if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) {
    return static_cast<std::uint32_t>(std::strtoul(std::string(text).c_str(), nullptr, 16));
  }
  static const std::pair<std::string_view, std::uint32_t> codes[] = {
      {"GA", 0x10000000}, {"GR", 0x80000000}, {"GW", 0x40000000}, {"GX", 0x20000000},
      {"RC", 0x20000},    {"SD", 0x10000},    {"WD", 0x40000},    {"WO", 0x80000},
      {"RP", 0x10},       {"WP", 0x20},       {"CC", 0x1},        {"DC", 0x2},
      {"LC", 0x4},        {"SW", 0x8},        {"LO", 0x80},       {"DT", 0x40},
      {"CR", 0x100},      {"FA", 0x1F01FF},   {"FR", 0x120089},   {"FW", 0x120116},
      {"FX", 0x1200A0},
  };
  std::uint32_t mask = 0;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    std::string_view code = text.substr(i, 2);
    bool found = false;
    for (const auto& [c, bits] : codes) {
      if (c == code) {
        mask |= bits;
        found = true;
      }
    }
    if (!found) return Error("unknown right \"" + std::string(code) + "\"");
  }
  return mask;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

Result<platform::AccessEntry> entryOf(std::string_view text) {
  auto fields = split(text, ';');
  if (fields.size() < 6) return Error("an entry needs six fields: \"" + std::string(text) + "\"");
  platform::AccessEntry e;
  const std::string_view type = fields[0];
  e.allow = type == "A" || type == "OA" || type == "XA" || type == "ZA";
  static const std::pair<std::string_view, std::uint32_t> flags[] = {
      {"OI", 0x1}, {"CI", 0x2}, {"NP", 0x4}, {"IO", 0x8}, {"ID", 0x10}, {"SA", 0x40}, {"FA", 0x80}};
  for (std::size_t i = 0; i < fields[1].size(); i += 2) {
    bool found = false;
    for (const auto& [f, bit] : flags) {
      if (fields[1].substr(i, 2) == f) {
        e.flags |= bit;
        found = true;
      }
    }
    if (!found) return Error("unknown flag in \"" + std::string(text) + "\"");
  }
  auto mask = rightsOf(fields[2]);
  if (!mask) return mask.error();
  e.mask = *mask;
  auto sid = sidOf(fields[5]);
  if (!sid) return sid.error();
  e.sid = std::move(*sid);
  return e;
}

}  // namespace

Result<platform::SecurityDescription> readSDDL(std::string_view text) {
  platform::SecurityDescription sd;
  while (!text.empty()) {
    if (text.size() < 2 || text[1] != ':') return Error("expected O:, G:, D: or S:");
    const char section = text[0];
    text.remove_prefix(2);
    // A section runs up to the next "X:" that is not inside an entry.
    std::size_t end = 0;
    int depth = 0;
    for (; end < text.size(); ++end) {
      if (text[end] == '(') ++depth;
      if (text[end] == ')') --depth;
      if (depth == 0 && end + 1 < text.size() && text[end + 1] == ':' &&
          std::string_view("OGDS").find(text[end]) != std::string_view::npos) {
        break;
      }
    }
    std::string_view body = text.substr(0, end);
    text.remove_prefix(end);
    if (section == 'O') {
      auto sid = sidOf(body);
      if (!sid) return sid.error();
      sd.owner = std::move(*sid);
    } else if (section == 'D') {
      sd.hasList = body != "NO_ACCESS_CONTROL";
      std::size_t open = body.find('(');
      while (open != std::string_view::npos) {
        std::size_t close = body.find(')', open);
        if (close == std::string_view::npos) return Error("an entry is not closed");
        auto e = entryOf(body.substr(open + 1, close - open - 1));
        if (!e) return e.error();
        sd.list.push_back(std::move(*e));
        open = body.find('(', close);
      }
    }
  }
  return sd;
}

}  // namespace ivra::testing
