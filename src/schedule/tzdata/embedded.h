// The tables of the generated zone source; only tzdata.cpp reads them.
#pragma once

#include <cstddef>

namespace ivra::schedule::tzdata::detail {

struct EmbeddedZone {
  const char* name;
  const unsigned char* data;  // a whole TZif file
  std::size_t size;
};

extern const char kEmbeddedVersion[];
extern const EmbeddedZone kEmbeddedZones[];
extern const std::size_t kEmbeddedZoneCount;

}  // namespace ivra::schedule::tzdata::detail
