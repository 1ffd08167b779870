# Third-party libraries, found the same way on Debian and on Windows (vcpkg).

if(MINGW)
  # The Windows executable built on Linux carries every library it uses, so that it runs on any
  # Windows as one file: static archives only (the prefix that scripts/windows-deps.sh cross-builds,
  # and mingw-w64's own), with the C++ runtime, libgcc and winpthread linked in as well.
  if(NOT CMAKE_PREFIX_PATH)
    message(FATAL_ERROR "set CMAKE_PREFIX_PATH to the library prefix that "
                        "scripts/windows-deps.sh --print-prefix prints")
  endif()
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  set(OPENSSL_USE_STATIC_LIBS ON)
  add_link_options(-static)
endif()

find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
# 7.85: the transfers set their protocols with CURLOPT_PROTOCOLS_STR and CURLOPT_REDIR_PROTOCOLS_STR.
find_package(CURL 7.85 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(PkgConfig)
if(WIN32 OR NOT PkgConfig_FOUND)
  if(MINGW)
    # libzip's package names ZLIB::ZLIB without looking for it, and does not tell users of its
    # static archive to leave out the DLL import declarations.
    find_package(ZLIB REQUIRED)
  endif()
  find_package(libzip REQUIRED)
  if(MINGW)
    set_property(TARGET libzip::zip APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS ZIP_STATIC)
  endif()
else()
  # Debian's libzip CMake package insists on its command-line tools being installed; the
  # pkg-config file needs nothing but the library.
  pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
  add_library(libzip::zip ALIAS PkgConfig::LIBZIP)
endif()
find_package(BZip2 REQUIRED)
find_package(absl REQUIRED)
find_package(fmt REQUIRED)

if(IVRA_BUILD_TESTS)
  find_package(GTest REQUIRED)
  # cpp-httplib ships a compiled library with OpenSSL support on Debian; vcpkg ships a
  # CMake package.
  find_package(httplib CONFIG QUIET)
  if(NOT TARGET httplib::httplib)
    pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
    add_library(httplib::httplib ALIAS PkgConfig::HTTPLIB)
  endif()
endif()
if(IVRA_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
