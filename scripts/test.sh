#!/usr/bin/env bash
# Installs what the build and the tests need (Debian 12), builds, and runs the whole suite in the
# default and the sanitizer presets. Ends non-zero on any failure.
#   IVRA_PRESETS="default asan tsan"  chooses the presets (default: "default asan tsan").
#   IVRA_SKIP_PACKAGE=1               skips the Debian package's test (tests/package/deb_test.sh)
#   IVRA_SKIP_FUZZ=1                  skips the fuzz step (the fuzz preset, every target over its
#                                     corpus plus a fixed count of new inputs; see scripts/fuzz.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh g++-mingw-w64-x86-64-posix wine wine64 googletest python3 zip wixl msitools \
  prometheus-node-exporter postgresql dbus python3-dbusmock

# A compiler cache outside the clone, like the Windows libraries: a second run on the same machine
# compiles only what changed. Paths are taken relative to the clone, so any clone's objects serve.
if command -v ccache >/dev/null; then
  export CCACHE_DIR=${IVRA_CCACHE_DIR:-${IVRA_CACHE_DIR:-/var/cache/ivra-agent}/ccache}
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-6G}
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  mkdir -p "$CCACHE_DIR"
fi

read -r -a presets <<<"${IVRA_PRESETS:-default asan tsan}"
status=0
for preset in "${presets[@]}"; do
  echo "=== preset $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  echo "=== preset $preset: test"
  if ! ctest --preset "$preset"; then
    status=1
  fi
done
echo "=== package: the Debian package, installed, enrolled, upgraded, removed and purged"
bash tests/package/deb_test.sh || status=1
if [ "${IVRA_SKIP_FUZZ:-0}" = 1 ]; then
  echo "=== fuzz: skipped (IVRA_SKIP_FUZZ=1)"
else
  echo "=== fuzz: build the fuzz preset, run every target over its corpus and new inputs"
  bash scripts/fuzz.sh --ci || status=1
fi
bash scripts/windows-test.sh || status=1
exit $status
