#!/usr/bin/env bash
# Builds ivra-agent.exe with the mingw preset (build/mingw-agent, warnings as errors, and the check
# of the DLLs it imports) against the library prefix of scripts/windows-deps.sh, and prints its
# path as the last line of standard output. Build output goes to standard error.
set -euo pipefail
cd "$(dirname "$0")/.."

IVRA_MINGW_PREFIX=$(bash scripts/windows-deps.sh --print-prefix)
export IVRA_MINGW_PREFIX
{
  # A prefix of other libraries (a new recipe) must not meet objects built against the last one.
  if [ -f build/mingw-agent/CMakeCache.txt ] &&
    ! grep -qx "CMAKE_PREFIX_PATH:[A-Z]*=$IVRA_MINGW_PREFIX" build/mingw-agent/CMakeCache.txt; then
    rm -rf build/mingw-agent
  fi
  if [ ! -f build/mingw-agent/build.ninja ]; then
    cmake --preset mingw >/dev/null
  fi
  cmake --build --preset mingw
} >&2
echo "$PWD/build/mingw-agent/src/cli/ivra-agent.exe"
