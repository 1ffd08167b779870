#include "restic/provision.h"

#include <absl/strings/str_split.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <vector>

#include "config/config.h"
#include "platform/defaults.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/trust.h"
#include "restic/build_constants.h"
#include "util/log.h"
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

std::string versionProblem(const Context& ctx,
                           const std::shared_ptr<const platform::TrustedProgram>& program) {
  platform::ProcessIO io;
  io.stderrMode = platform::StderrMode::kDiscard;
  platform::ProcessSpec procSpec{program->path(), {"version"}, {}};
  procSpec.trusted = program;
  auto r = platform::runProcess(ctx, procSpec, io);
  if (!r) return "it could not be started: " + r.error().message();
  if (!r->success()) return "`version` ended with " + r->describe();
  if (!versionTextOK(r->out)) return "it is not restic 0.11 or later";
  return "";
}

bool versionOK(const Context& ctx, const std::string& path) {
  auto opened = platform::openTrusted(path);
  if (!opened) return false;
  return versionProblem(ctx,
                        std::make_shared<const platform::TrustedProgram>(std::move(opened).value()))
      .empty();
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

Status checkTrusted(const std::string& path) {
  Status st = platform::checkAdminOnly(path);
  if (st) return st;
  if (st.error().is(ErrorKind::kNotFound)) {
    return Error("restic at " + path + " not found", ErrorKind::kNotFound);
  }
  return Error::wrap("refusing restic at " + path, st.error());
}

namespace {

// What became of one candidate: taken, or passed over and why. A candidate that is there but
// that others could have put there or could replace ends the search (an error), so the fault is
// seen and fixed; one that is not there is passed over and never run.
struct Tried {
  bool taken = false;
  std::string why;
};

Result<Tried> tryCandidate(const Context& ctx, const std::string& path) {
  auto opened = platform::openTrusted(path);
  if (!opened) {
    if (opened.error().is(ErrorKind::kNotFound)) return Tried{false, "not found"};
    return Error::wrap("refusing restic at " + path, std::move(opened).error());
  }
  // Run from the file just judged: nothing put in its place since is started.
  std::string why = versionProblem(
      ctx, std::make_shared<const platform::TrustedProgram>(std::move(opened).value()));
  return Tried{why.empty(), why};
}

}  // namespace

Result<std::string> ensureIn(const Context& ctx, const std::string& configured,
                             const Places& places) {
  // Whatever runs as restic runs with the agent's rights and the repository password: it must be
  // where only an administrator could have put it, the configured one and the agent's own
  // download too (a folder on its way may have changed hands since install).
  std::string configuredWhy;
  auto use = [&](std::string found) -> Result<std::string> {
    if (!configuredWhy.empty()) {
      log::warnf("the configured restic {} is passed over ({}); using {}", configured,
                 configuredWhy, found);
    }
    return found;
  };
  if (!configured.empty()) {
    auto tried = tryCandidate(ctx, configured);
    if (!tried) return tried.error();
    if (tried->taken) return configured;
    configuredWhy = tried->why;
  }
  if (!places.selfDir.empty()) {
    std::string beside = platform::joinPath({places.selfDir, exeName()});
    auto tried = tryCandidate(ctx, beside);
    if (!tried) return tried.error();
    if (tried->taken) return use(beside);
  }
  if (auto found = platform::lookPath("restic"); found.ok()) {
    auto tried = tryCandidate(ctx, *found);
    if (!tried) return tried.error();
    if (tried->taken) return use(std::move(found).value());
  }
  auto tried = tryCandidate(ctx, places.fixed);
  if (!tried) return tried.error();
  if (tried->taken) return use(places.fixed);
  if (Status s = download(ctx, places.fixed, places.baseURL); !s) {
    return Error::wrap("no compatible restic and download failed", s.error());
  }
  return use(places.fixed);
}

}  // namespace detail

std::string OwnDownloadPath() {
  return platform::joinPath({config::StateDir(), "bin", detail::exeName()});
}

Status CheckTrusted(const std::string& path) { return detail::checkTrusted(path); }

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
