// What the fuzz targets share: a property check that libFuzzer reports as a crash, and a folder
// of their own for the targets that read files.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

// A property that must hold for every input; a failure ends the run the way a crash does, so
// libFuzzer keeps the input that broke it.
#define FUZZ_CHECK(cond)                                                                 \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "property failed at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

namespace ivra::fuzz {

// A fresh folder made at the first call and removed when the process ends normally; the same path
// for the whole run. In memory (/dev/shm) unless TMPDIR says otherwise: on a disk file system,
// replacing a file's content flushes it, which would make the file targets crawl.
inline const std::string& scratchDir() {
  static const std::string dir = [] {
    std::error_code ec;
    const bool memory =
        std::getenv("TMPDIR") == nullptr && std::filesystem::is_directory("/dev/shm", ec);
    const std::filesystem::path parent =
        memory ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
    std::string pattern = (parent / "ivra-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    return pattern;
  }();
  // Registered only once dir is complete, so it runs before dir is destroyed.
  static const bool removeAtExit = [] {
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return true;
  }();
  (void)removeAtExit;
  return dir;
}

}  // namespace ivra::fuzz
