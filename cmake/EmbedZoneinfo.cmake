# Script mode: writes a C++ source that carries the IANA zone database in the program, so that a
# zone name resolves the same way on every machine, whatever the machine has installed.
#
#   cmake -DZONEINFO_DIR=/usr/share/zoneinfo -DOUTPUT=<file.cpp> -P EmbedZoneinfo.cmake
#
# The names are the zones and links of the directory's tzdata.zi (the IANA list, free of the
# posix/ and right/ copies and of the host's own "localtime"). A link shares its target's bytes,
# so each TZif file is embedded once.
cmake_minimum_required(VERSION 3.25)

if(NOT ZONEINFO_DIR OR NOT OUTPUT)
  message(FATAL_ERROR "EmbedZoneinfo: ZONEINFO_DIR and OUTPUT are required")
endif()
set(_zi "${ZONEINFO_DIR}/tzdata.zi")
if(NOT EXISTS "${_zi}")
  message(FATAL_ERROR "EmbedZoneinfo: ${_zi} not found; install the IANA zone database (tzdata)")
endif()

file(STRINGS "${_zi}" _version_line LIMIT_COUNT 1 REGEX "^# version ")
string(REGEX REPLACE "^# version ([^ ]+).*$" "\\1" _version "${_version_line}")
if(NOT _version MATCHES "^[0-9A-Za-z.]+$")
  set(_version "")
endif()

file(STRINGS "${_zi}" _lines REGEX "^[ZL] ")

# Only plain zone names reach the generated C++ text.
set(_name_re "^[A-Za-z0-9_+-]+(/[A-Za-z0-9_+-]+)*$")

set(_zones "")
set(_links "")
foreach(_line IN LISTS _lines)
  if(_line MATCHES "^Z ([^ \t]+)")
    list(APPEND _zones "${CMAKE_MATCH_1}")
  elseif(_line MATCHES "^L ([^ \t]+)[ \t]+([^ \t]+)")
    list(APPEND _links "${CMAKE_MATCH_2}=${CMAKE_MATCH_1}")
  endif()
endforeach()
list(LENGTH _zones _zone_count)
if(_zone_count EQUAL 0)
  message(FATAL_ERROR "EmbedZoneinfo: no zones listed in ${_zi}")
endif()

set(_tmp "${OUTPUT}.tmp")
file(WRITE "${_tmp}" "// Generated at build time from ${_zi}; not kept in the source tree.
#include \"schedule/tzdata/embedded.h\"

namespace ivra::schedule::tzdata::detail {
namespace {

")
# Every piece goes straight to the file: appending to one growing CMake string is quadratic.
string(REPEAT "." 64 _line_of_hex)  # 32 bytes a line keeps the output readable in an editor
set(_entries "")
set(_index 0)
foreach(_zone IN LISTS _zones)
  if(NOT _zone MATCHES "${_name_re}")
    message(FATAL_ERROR "EmbedZoneinfo: unexpected zone name '${_zone}'")
  endif()
  set(_file "${ZONEINFO_DIR}/${_zone}")
  if(NOT EXISTS "${_file}")
    message(FATAL_ERROR "EmbedZoneinfo: ${_file} is missing")
  endif()
  file(READ "${_file}" _hex HEX)
  if(NOT _hex MATCHES "^545a6966")  # "TZif"
    message(FATAL_ERROR "EmbedZoneinfo: ${_file} is not a TZif file")
  endif()
  string(LENGTH "${_hex}" _hex_len)
  math(EXPR _size "${_hex_len} / 2")
  string(REGEX REPLACE "(${_line_of_hex})" "\\1\n" _hex "${_hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  file(APPEND "${_tmp}" "// ${_zone}\nconst unsigned char kZone${_index}[${_size}] = {\n${_bytes}};\n")
  list(APPEND _entries "${_zone}=${_index}")
  set(_zone_index_${_zone} ${_index})
  math(EXPR _index "${_index} + 1")
endforeach()

foreach(_link IN LISTS _links)
  string(REPLACE "=" ";" _pair "${_link}")
  list(GET _pair 0 _name)
  list(GET _pair 1 _target)
  if(NOT _name MATCHES "${_name_re}")
    message(FATAL_ERROR "EmbedZoneinfo: unexpected link name '${_name}'")
  endif()
  if(NOT DEFINED _zone_index_${_target})
    message(FATAL_ERROR "EmbedZoneinfo: link ${_name} points at unknown zone ${_target}")
  endif()
  list(APPEND _entries "${_name}=${_zone_index_${_target}}")
endforeach()

file(APPEND "${_tmp}" "
}  // namespace

const char kEmbeddedVersion[] = \"${_version}\";

const EmbeddedZone kEmbeddedZones[] = {
")
foreach(_entry IN LISTS _entries)
  string(REPLACE "=" ";" _pair "${_entry}")
  list(GET _pair 0 _name)
  list(GET _pair 1 _i)
  file(APPEND "${_tmp}" "    {\"${_name}\", kZone${_i}, sizeof kZone${_i}},\n")
endforeach()
file(APPEND "${_tmp}" "};

const std::size_t kEmbeddedZoneCount = sizeof kEmbeddedZones / sizeof kEmbeddedZones[0];

}  // namespace ivra::schedule::tzdata::detail
")

# Leave an unchanged file alone so that nothing recompiles needlessly.
file(COPY_FILE "${_tmp}" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${_tmp}")
