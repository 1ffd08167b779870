# Third-party libraries, found the same way on Debian and on Windows (vcpkg).
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
# 7.85: the transfers set their protocols with CURLOPT_PROTOCOLS_STR and CURLOPT_REDIR_PROTOCOLS_STR.
find_package(CURL 7.85 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(PkgConfig)
if(WIN32 OR NOT PkgConfig_FOUND)
  find_package(libzip REQUIRED)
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
