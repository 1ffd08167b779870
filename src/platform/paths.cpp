#include "platform/paths.h"

#include <vector>

namespace ivra::platform {
namespace {

bool isWinSep(char c) { return c == '\\' || c == '/'; }

// Length of the volume prefix: "C:" or "\\host\share" (either separator).
size_t windowsVolumeLen(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return 2;
  }
  if (p.size() >= 5 && isWinSep(p[0]) && isWinSep(p[1]) && !isWinSep(p[2]) && p[2] != '.') {
    size_t n = 3;
    while (n < p.size() && !isWinSep(p[n])) ++n;  // host
    if (n < p.size() - 1) {
      ++n;
      if (isWinSep(p[n])) return 0;  // "\\host\\" has no share
      while (n < p.size() && !isWinSep(p[n])) ++n;  // share
      return n;
    }
  }
  return 0;
}

// Cleans `rest` (the part after any volume) with separator `sep`, where `isSep` tells separators.
template <typename IsSep>
std::string cleanElements(std::string_view rest, char sep, IsSep isSep) {
  bool rooted = !rest.empty() && isSep(rest[0]);
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSep(rest[i])) ++i;
    size_t j = i;
    while (j < rest.size() && !isSep(rest[j])) ++j;
    std::string_view elem = rest.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);  // a relative path may climb above its start
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string s = rooted ? std::string(1, sep) : std::string();
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) s += sep;
    s += out[k];
  }
  return s;
}

}  // namespace

std::string windowsClean(std::string_view path) {
  size_t vl = windowsVolumeLen(path);
  std::string vol(path.substr(0, vl));
  for (char& c : vol) {
    if (c == '/') c = '\\';
  }
  std::string body = cleanElements(path.substr(vl), '\\', isWinSep);
  // A relative path whose first element only came first by cleaning ("a\..\C:") must not turn
  // into a drive: it stays relative, behind ".\".
  if (vl == 0 && windowsVolumeLen(body) > 0) body.insert(0, ".\\");
  if (body.empty()) {
    // "C:" stays "C:" (relative to the drive), "\\host\share" stays as it is, "" becomes ".".
    if (vl > 0 && vol.size() > 2) return vol;
    return vol.empty() ? "." : vol + (vl == 2 ? "." : "");
  }
  return vol + body;
}

std::string windowsJoin(std::initializer_list<std::string_view> elems) {
  std::string s;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (!s.empty()) s += '\\';
    s += e;
  }
  return s.empty() ? std::string() : windowsClean(s);
}

std::string posixClean(std::string_view path) {
  std::string s = cleanElements(path, '/', [](char c) { return c == '/'; });
  return s.empty() ? "." : s;
}

std::string posixJoin(std::initializer_list<std::string_view> elems) {
  std::string s;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (!s.empty()) s += '/';
    s += e;
  }
  return s.empty() ? std::string() : posixClean(s);
}

std::string cleanPath(std::string_view path) {
#ifdef _WIN32
  return windowsClean(path);
#else
  return posixClean(path);
#endif
}

std::string joinPath(std::initializer_list<std::string_view> elems) {
#ifdef _WIN32
  return windowsJoin(elems);
#else
  return posixJoin(elems);
#endif
}

}  // namespace ivra::platform
