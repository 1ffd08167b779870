#include "schedule/tzdata/tzdata.h"

#include <absl/base/config.h>
#include <absl/time/internal/cctz/include/cctz/zone_info_source.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "schedule/tzdata/embedded.h"

namespace ivra::schedule::tzdata {
namespace {

namespace cctz = absl::time_internal::cctz;

using detail::EmbeddedZone;

// The embedded zones in ascending name order, for binary search.
const std::vector<const EmbeddedZone*>& sortedZones() {
  static const std::vector<const EmbeddedZone*> zones = [] {
    std::vector<const EmbeddedZone*> v;
    v.reserve(detail::kEmbeddedZoneCount);
    for (std::size_t i = 0; i < detail::kEmbeddedZoneCount; ++i) {
      v.push_back(&detail::kEmbeddedZones[i]);
    }
    std::sort(v.begin(), v.end(), [](const EmbeddedZone* a, const EmbeddedZone* b) {
      return std::string_view(a->name) < std::string_view(b->name);
    });
    return v;
  }();
  return zones;
}

// Reads one embedded TZif file the way cctz reads a file from disk.
class EmbeddedSource : public cctz::ZoneInfoSource {
 public:
  explicit EmbeddedSource(std::string_view data) : data_(data) {}

  std::size_t Read(void* ptr, std::size_t size) override {
    size = std::min(size, data_.size() - pos_);
    std::memcpy(ptr, data_.data() + pos_, size);
    pos_ += size;
    return size;
  }

  int Skip(std::size_t offset) override {
    pos_ += std::min(offset, data_.size() - pos_);
    return 0;
  }

  std::string Version() const override { return std::string(tzdata::version()); }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

std::unique_ptr<cctz::ZoneInfoSource> embeddedFactory(
    const std::string& name,
    const std::function<std::unique_ptr<cctz::ZoneInfoSource>(const std::string&)>& fallback) {
  std::string_view data = bytes(name);
  if (!data.empty()) return std::make_unique<EmbeddedSource>(data);
  // The machine's local zone ("/etc/localtime", or whatever TZ names that we do not hold).
  return fallback(name);
}

}  // namespace

std::string_view bytes(std::string_view name) {
  const auto& zones = sortedZones();
  auto it = std::lower_bound(
      zones.begin(), zones.end(), name,
      [](const EmbeddedZone* z, std::string_view n) { return std::string_view(z->name) < n; });
  if (it == zones.end() || std::string_view((*it)->name) != name) return {};
  return {reinterpret_cast<const char*>((*it)->data), (*it)->size};
}

const std::vector<std::string_view>& names() {
  static const std::vector<std::string_view> all = [] {
    std::vector<std::string_view> v;
    for (const EmbeddedZone* z : sortedZones()) v.emplace_back(z->name);
    return v;
  }();
  return all;
}

std::string_view version() { return detail::kEmbeddedVersion; }

}  // namespace ivra::schedule::tzdata

// cctz asks this hook for every zone it loads. libabsl_time_zone defines it as a weak symbol
// holding a factory that only reads the file system; this strong definition replaces it:
//  - Linked statically, the strong definition simply wins over the weak one.
//  - Against Debian's shared libabsl_time_zone, the library reads the hook through its GOT (it
//    is default-visibility data, not bound locally), and the dynamic linker resolves that entry
//    to the first definition in lookup order, which is the executable's own. ld exports our
//    definition from the executable because the shared library refers to it.
// Either way this object file must be part of the link although nothing in the program names it:
// ivra_schedule therefore links the ivra_tzdata archive whole. The zone tests
// load zones with TZDIR pointing at an empty folder to prove that the override is in effect.
namespace absl {
ABSL_NAMESPACE_BEGIN
namespace time_internal {
namespace cctz_extension {

ZoneInfoSourceFactory zone_info_source_factory = ivra::schedule::tzdata::embeddedFactory;

}  // namespace cctz_extension
}  // namespace time_internal
ABSL_NAMESPACE_END
}  // namespace absl
