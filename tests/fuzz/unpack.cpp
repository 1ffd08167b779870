// The downloaded release unpacked from memory: a ZIP archive (Windows) or a bzip2 file (Linux),
// whatever bytes arrive. What bzip2 gives back must survive packing and unpacking again.
#include <bzlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "restic/provision.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ivra::restic::detail;
  if (size == 0) return 0;
  // The first byte chooses the format, so one corpus holds both.
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    (void)extractExe(bytes);
    return 0;
  }
  auto out = decompressBz2(bytes);
  if (!out.ok() || out->empty()) return 0;
  std::string packed(out->size() + out->size() / 100 + 600, '\0');
  auto len = static_cast<unsigned>(packed.size());
  FUZZ_CHECK(BZ2_bzBuffToBuffCompress(packed.data(), &len, out->data(),
                                      static_cast<unsigned>(out->size()), 1, 0, 0) == BZ_OK);
  packed.resize(len);
  auto again = decompressBz2(packed);
  FUZZ_CHECK(again.ok() && *again == *out);
  return 0;
}
