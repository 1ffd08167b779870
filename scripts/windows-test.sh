#!/usr/bin/env bash
# The Windows build and its tests, on Linux:
#   1. scripts/windows-deps.sh: the static libraries for mingw-w64 and restic.exe, cross-built from
#      Debian's sources and cached outside the clone (quick once built);
#   2. ivra-agent.exe with the mingw preset (scripts/windows-agent.sh: build/mingw-agent, warnings
#      as errors, every source file of the product compiled for Windows), and the check of the
#      DLLs it imports;
#   3. the Windows platform layer and service glue tests (tests/windows, build/mingw) under Wine in
#      a throw-away prefix kept in build/wine-prefix (made once, then reused);
#   4. the end-to-end test of ivra-agent.exe under Wine (tests/windows/e2e/agent_e2e.sh) against
#      the Linux dev server (built in the default preset) and the real restic.exe;
#   5. the installer (packaging/windows) built and driven under Wine
#      (tests/windows/e2e/installer_e2e.sh), with a second, fresh prefix for a second machine.
# Needs the Debian packages that scripts/test.sh installs: g++-mingw-w64-x86-64-posix, wine,
# wine64, googletest, python3, zip, wixl, msitools (and what scripts/deps.sh lists).
#   IVRA_WINDOWS_FILTER=...  a gtest filter for the main run (default: all but the terminal test)
#   IVRA_SKIP_WINDOWS=1      skips all of it
set -euo pipefail
if [ "${IVRA_SKIP_WINDOWS:-0}" = 1 ]; then
  echo "windows: skipped (IVRA_SKIP_WINDOWS=1)"
  exit 0
fi
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build/mingw

for tool in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-windmc wine wineserver cmake ninja; do
  command -v "$tool" >/dev/null || { echo "windows-test: $tool is missing (see scripts/test.sh)" >&2; exit 1; }
done
[ -f /usr/src/googletest/CMakeLists.txt ] || { echo "windows-test: /usr/src/googletest is missing (Debian package googletest)" >&2; exit 1; }

echo "=== windows: the libraries and restic.exe (scripts/windows-deps.sh)"
IVRA_MINGW_PREFIX=$(bash scripts/windows-deps.sh --print-prefix)
restic_exe=$(bash scripts/windows-deps.sh --print-restic)
echo "windows: libraries in $IVRA_MINGW_PREFIX, restic in $restic_exe"

echo "=== windows: ivra-agent.exe (preset mingw) and its DLL imports"
agent_exe=$(bash scripts/windows-agent.sh)
echo "windows: $(basename "$agent_exe") $(du -k "$agent_exe" | cut -f1) KiB"

echo "=== windows: the test program (mingw-w64)"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S tests/windows -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" >/dev/null
fi
cmake --build "$build" --target ivra_windows_tests

echo "=== windows: the Linux dev server for the end-to-end test (preset default)"
if [ ! -f build/default/build.ninja ]; then
  cmake --preset default >/dev/null
fi
cmake --build --preset default --target ivra-devserver

# Wine, headless and quiet, in a prefix of its own; no .NET or browser engine is wanted.
export WINEPREFIX=$root/build/wine-prefix
export WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY ProgramData
stop_wine() { wineserver -k 2>/dev/null || true; wineserver -w 2>/dev/null || true; }
trap stop_wine EXIT
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "=== windows: making the Wine prefix"
  rm -rf "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1
  wineserver -w
fi

# Folders of earlier runs that Wine would not let go of (a program that was running from them).
rm -rf "$WINEPREFIX"/drive_c/users/*/Temp/ivra\ test\ *

# Unix symbolic links to a folder, which Wine shows as reparse points by name only: the tree
# removal must stop there, and the data folder must not be one (Wine itself can make neither
# junctions nor symbolic links).
fixture=$WINEPREFIX/drive_c/ivra-link-fixture
rm -rf "$fixture"
mkdir -p "$fixture/outside/keep" "$fixture/tree"
echo precious >"$fixture/outside/keep/precious"
echo plain >"$fixture/tree/plain.txt"
ln -s ../outside "$fixture/tree/link"
ln -s outside "$fixture/ivra-link"

export IVRA_WINDOWS_SERVICE_TESTS=1
# The executable handed out, whose message table the tests read (Wine's drive Z: is the root).
export IVRA_AGENT_EXE="Z:${agent_exe//\//\\}"
# The real restic.exe, whose file system snapshot support the tests probe.
export IVRA_RESTIC_EXE="Z:${restic_exe//\//\\}"
export IVRA_WINE_LINK_FIXTURE='C:\ivra-link-fixture'
IVRA_EXPECTED_HOSTNAME=$(hostname -s 2>/dev/null || hostname)
export IVRA_EXPECTED_HOSTNAME

status=0
echo "=== windows: tests under $(wine --version 2>/dev/null)"
# The no-echo read needs a terminal; it runs on its own below.
filter=${IVRA_WINDOWS_FILTER:--WindowsConsole.ReadsWithoutEcho*}
# One run of the test program, bounded, its lines passed on as they come: a run that stalls under
# Wine fails instead of holding the whole test run, and the log shows where it stood.
run_windows_tests() {
  timeout --kill-after=10 300 wine "$build/ivra_windows_tests.exe" --gtest_filter="$filter" \
    </dev/null 2>&1 | stdbuf -o0 tr -d '\r'
}
if ! run_windows_tests; then
  # Wine's service manager has been seen to time out a service start on a loaded machine; a
  # second run tells such a stall from a fault, which fails again. The first run's lines stay in
  # the log above.
  echo "windows: the test program failed or stalled; Wine is restarted and it runs once more"
  stop_wine
  run_windows_tests || status=1
fi

# Wine gives a program a console only when it runs on a terminal: the no-echo read runs once
# more on a pseudo-terminal made by script(1).
echo "=== windows: console test on a terminal"
console_log=$build/console-test.log
if script -qec "wine '$build/ivra_windows_tests.exe' --gtest_filter=WindowsConsole.*" /dev/null \
    </dev/null >"$console_log" 2>&1; then
  echo "windows: console tests passed"
else
  echo "windows: console tests FAILED; output without terminal codes:"
  sed -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\r//g' "$console_log" | tail -40
  status=1
fi
rm -rf "$fixture"

echo "=== windows: ivra-agent.exe end to end under Wine"
if bash tests/windows/e2e/agent_e2e.sh "$agent_exe" "$restic_exe" "$build/ivra_windows_tests.exe" \
  "$root/build/default/tools/devserver/ivra-devserver"; then
  :
else
  status=1
fi

echo "=== windows: the installer under Wine"
if bash tests/windows/e2e/installer_e2e.sh "$agent_exe" "$restic_exe" "$build/ivra_windows_tests.exe" \
  "$root/build/default/tools/devserver/ivra-devserver"; then
  :
else
  status=1
fi
exit $status
