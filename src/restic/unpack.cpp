#include <absl/strings/match.h>
#include <bzlib.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <memory>

#include "restic/provision.h"

namespace ivra::restic::detail {
namespace {

// libzip's messages start with a capital; ours do not, unless the word is an acronym ("CRC").
std::string lowerFirst(std::string s) {
  if (s.size() >= 2 && std::islower(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

Error tooLarge(std::string_view what, std::size_t maxOut) {
  return Error(std::string(what) + ": unpacked executable larger than " + std::to_string(maxOut) +
               " bytes");
}

Error zipError(zip_error_t* ze) { return Error("zip: " + lowerFirst(zip_error_strerror(ze))); }

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

}  // namespace

Result<std::string> extractExe(std::string_view zipBytes, std::size_t maxOut) {
  zip_error_t ze;
  zip_error_init(&ze);
  // The source only borrows the bytes; the archive is read before this function returns.
  zip_source_t* src = zip_source_buffer_create(zipBytes.data(), zipBytes.size(), 0, &ze);
  if (src == nullptr) {
    Error e = zipError(&ze);
    zip_error_fini(&ze);
    return e;
  }
  std::unique_ptr<zip_t, ZipDiscard> za(zip_open_from_source(src, ZIP_RDONLY, &ze));
  if (!za) {
    zip_source_free(src);
    Error e = zipError(&ze);
    zip_error_fini(&ze);
    return e;
  }
  zip_error_fini(&ze);

  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto idx = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(za.get(), idx, 0);
    if (name == nullptr || !absl::EndsWithIgnoreCase(name, ".exe")) continue;

    std::unique_ptr<zip_file_t, ZipFileClose> f(zip_fopen_index(za.get(), idx, 0));
    if (!f) return Error("zip: " + lowerFirst(zip_strerror(za.get())));
    std::string out;
    zip_stat_t st;
    // The size is what the archive claims, not what it holds: a few bytes can claim gigabytes.
    // It sizes the buffer only within what deflate could make of the whole archive (at most
    // 1032 to 1) and what an executable takes; beyond that the buffer grows with what is read.
    if (zip_stat_index(za.get(), idx, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0) {
      if (st.size > maxOut) return tooLarge("zip", maxOut);
      const zip_uint64_t plausible = std::min<zip_uint64_t>(zipBytes.size() * 1032ull, 64u << 20);
      out.reserve(static_cast<size_t>(std::min(st.size, plausible)));
    }
    char buf[65536];
    for (;;) {
      // The CRC of the entry is checked as its end is read; a mismatch comes back as an error.
      zip_int64_t n = zip_fread(f.get(), buf, sizeof buf);
      if (n < 0) return Error("zip: " + lowerFirst(zip_file_strerror(f.get())));
      if (n == 0) break;
      // The claimed size can lie; what is read counts.
      if (static_cast<size_t>(n) > maxOut - out.size()) return tooLarge("zip", maxOut);
      out.append(buf, static_cast<size_t>(n));
    }
    if (zip_fclose(f.release()) != 0) return Error("zip: cannot close entry " + std::string(name));
    return out;
  }
  return Error("no .exe entry in restic archive");
}

Result<std::string> decompressBz2(std::string_view bz2Bytes, std::size_t maxOut) {
  std::string out;
  const char* next = bz2Bytes.data();
  size_t left = bz2Bytes.size();
  if (left == 0) return Error("bzip2: no data");
  char buf[1 << 16];
  // A file may hold several streams one after another; each is decoded in turn.
  int streams = 0;
  while (left > 0) {
    bz_stream bz{};
    if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) return Error("bzip2: cannot initialise");
    std::unique_ptr<bz_stream, int (*)(bz_stream*)> guard(&bz, BZ2_bzDecompressEnd);
    int rc = BZ_OK;
    while (rc != BZ_STREAM_END) {
      unsigned chunk = static_cast<unsigned>(std::min<size_t>(left, UINT_MAX));
      bz.next_in = const_cast<char*>(next);
      bz.avail_in = chunk;
      bz.next_out = buf;
      bz.avail_out = sizeof buf;
      rc = BZ2_bzDecompress(&bz);
      size_t used = chunk - bz.avail_in;
      next += used;
      left -= used;
      const size_t made = sizeof buf - bz.avail_out;
      if (made > maxOut - out.size()) return tooLarge("bzip2", maxOut);
      out.append(buf, made);
      if (rc == BZ_DATA_ERROR_MAGIC) {
        // Bytes after a complete stream that do not start another one are padding, as the
        // bzip2 tool treats them.
        if (streams > 0) return out;
        return Error("bzip2: not bzip2 data");
      }
      if (rc == BZ_DATA_ERROR) return Error("bzip2: corrupt data");
      if (rc == BZ_MEM_ERROR) return Error("bzip2: out of memory");
      if (rc != BZ_OK && rc != BZ_STREAM_END) return Error("bzip2: decoding failed");
      // No input left, no progress possible, and the stream has not ended: it is cut short.
      if (rc == BZ_OK && left == 0 && bz.avail_out != 0) {
        return Error("bzip2: unexpected end of data");
      }
    }
    ++streams;
  }
  return out;
}

Result<std::string> unpackRelease(std::string_view archive, platform::ArchiveKind kind) {
  switch (kind) {
    case platform::ArchiveKind::kZip:
      return extractExe(archive);
    case platform::ArchiveKind::kBzip2:
      return decompressBz2(archive);
  }
  return Error("unknown archive kind");
}

}  // namespace ivra::restic::detail
