#include "restic/provision.h"

#include <absl/strings/str_split.h>

#include <charconv>
#include <cstdint>
#include <vector>

#include "config/config.h"
#include "platform/defaults.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/trust.h"
#include "restic/build_constants.h"
#include "util/sha256.h"

namespace ivra::restic {
namespace detail {
namespace {

// The words of s, as separated by runs of ASCII white space.
std::vector<std::string> fields(std::string_view s) {
  return absl::StrSplit(absl::string_view(s.data(), s.size()), absl::ByAnyChar(" \t\n\r\v\f"),
                        absl::SkipEmpty());
}

// Reads "<sign><digits>" from the front of s; false when there are no digits or they overflow.
bool readInt(std::string_view& s, std::int64_t& out, bool allowSign) {
  bool negative = false;
  if (allowSign && !s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p == s.data() || v > static_cast<std::uint64_t>(INT64_MAX)) {
    return false;
  }
  s.remove_prefix(static_cast<size_t>(p - s.data()));
  out = negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
  return true;
}

std::string parentOf(const std::string& path) { return platform::joinPath({path, ".."}); }

}  // namespace

std::string releaseBaseURL() {
  std::string site = kReleaseSite;
  while (!site.empty() && site.back() == '/') site.pop_back();
  return site + "/restic/restic/releases/download/v" + std::string(kReleaseVersion);
}

std::string archiveName() {
  platform::ReleaseTarget target = platform::resticRelease();
  std::string_view ending = target.archive == platform::ArchiveKind::kZip ? ".zip" : ".bz2";
  return "restic_" + std::string(kReleaseVersion) + "_" + std::string(target.os) + "_" +
         std::string(target.arch) + std::string(ending);
}

std::string exeName() { return "restic" + std::string(platform::executableSuffix()); }

bool versionTextOK(std::string_view output) {
  auto words = fields(output);
  if (words.size() < 2) return false;
  std::string_view v = words[1];  // "restic 0.17.3 compiled with ..."
  std::int64_t major = 0, minor = 0;
  if (!readInt(v, major, true) || v.empty() || v.front() != '.') return false;
  v.remove_prefix(1);
  if (!readInt(v, minor, false)) return false;  // what follows the minor number is ignored
  return major > 0 || (major == 0 && minor >= 11);
}

bool versionOK(const Context& ctx, const std::string& path) {
  platform::ProcessIO io;
  io.stderrMode = platform::StderrMode::kDiscard;
  auto r = platform::runProcess(ctx, {path, {"version"}, {}}, io);
  if (!r.ok() || !r->success()) return false;
  return versionTextOK(r->out);
}

std::string checksumFor(std::string_view sums, std::string_view name) {
  std::string expected;
  for (;;) {
    auto nl = sums.find('\n');
    auto words = fields(sums.substr(0, nl));
    if (words.size() == 2 && words[1] == name) expected = words[0];  // the last match counts
    if (nl == std::string_view::npos) break;
    sums.remove_prefix(nl + 1);
  }
  return expected;
}

Status download(const Context& ctx, const std::string& dest, const std::string& baseURL) {
  const std::string name = archiveName();
  auto sums = httpGet(ctx, baseURL + "/SHA256SUMS");
  if (!sums.ok()) return std::move(sums).error();

  const std::string expected = checksumFor(*sums, name);
  if (expected.empty()) return Error("checksum for " + name + " not found");

  auto archive = httpGet(ctx, baseURL + "/" + name);
  if (!archive.ok()) return std::move(archive).error();
  // Byte for byte: the list writes lower-case digits, and nothing else is accepted.
  if (sha256Hex(*archive) != expected) return Error("restic download checksum mismatch");

  auto exe = unpackRelease(*archive, platform::resticRelease().archive);
  if (!exe.ok()) return std::move(exe).error();
  if (Status s = platform::makeDirs(parentOf(dest), 0755); !s) return s;
  // Written beside the destination and renamed over it: a crash leaves the old file or the
  // new one, and a restic still running from the old file keeps running.
  return platform::replaceFile(dest, *exe, 0755);
}

Status checkTrusted(const std::string& path, const std::string& fixed) {
  // The agent's own download is checked against the release's digest when it is written, into
  // the state folder that only the agent (and administrators) may change.
  if (platform::cleanPath(path) == platform::cleanPath(fixed)) return OkStatus();
  Status st = platform::checkAdminOnly(path);
  if (st) return st;
  return Error::wrap("refusing restic at " + path, st.error());
}

namespace {

// As checkTrusted, but a candidate that is not there passes: the search goes on without it.
Status trustedFound(const std::string& path, const std::string& fixed) {
  Status st = checkTrusted(path, fixed);
  if (st || !st.error().is(ErrorKind::kNotFound)) return st;
  return OkStatus();
}

}  // namespace

Result<std::string> ensureIn(const Context& ctx, const std::string& configured,
                             const Places& places) {
  // Whatever runs as restic runs with the agent's rights and the repository password: it must be
  // where only an administrator could have put it, the configured one too (a folder on its way
  // may have changed hands since install). One that is not stops the search rather than being
  // passed over, so the fault is seen and fixed.
  if (!configured.empty()) {
    if (Status st = trustedFound(configured, places.fixed); !st) return st.error();
    if (versionOK(ctx, configured)) return configured;
  }
  if (!places.selfDir.empty()) {
    std::string beside = platform::joinPath({places.selfDir, exeName()});
    if (Status st = trustedFound(beside, places.fixed); !st) return st.error();
    if (versionOK(ctx, beside)) return beside;
  }
  if (auto found = platform::lookPath("restic"); found.ok()) {
    if (Status st = trustedFound(*found, places.fixed); !st) return st.error();
    if (versionOK(ctx, *found)) return std::move(found).value();
  }
  if (versionOK(ctx, places.fixed)) return places.fixed;
  if (Status s = download(ctx, places.fixed, places.baseURL); !s) {
    return Error::wrap("no compatible restic and download failed", s.error());
  }
  return places.fixed;
}

}  // namespace detail

std::string OwnDownloadPath() {
  return platform::joinPath({config::StateDir(), "bin", detail::exeName()});
}

Status CheckTrusted(const std::string& path) {
  return detail::checkTrusted(path, OwnDownloadPath());
}

Result<std::string> Ensure(const Context& ctx, const std::string& configured) {
  detail::Places places;
  if (auto self = platform::executablePath(); self.ok()) {
    places.selfDir = platform::joinPath({*self, ".."});
  }
  places.fixed = OwnDownloadPath();
  places.baseURL = detail::releaseBaseURL();
  return detail::ensureIn(ctx, configured, places);
}

Result<std::string> Ensure(const std::string& configured) {
  return Ensure(Context::background(), configured);
}

}  // namespace ivra::restic
