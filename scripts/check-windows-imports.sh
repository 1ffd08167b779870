#!/usr/bin/env bash
# Fails, naming the DLL, when a Windows program imports a DLL that not every Windows installation
# has: the agent is handed out as a single executable, so a runtime or library DLL it needs (the
# C++ runtime, winpthread, zlib, OpenSSL, ...) would be missing on the machines it is copied to.
#   scripts/check-windows-imports.sh <program.exe>...
set -euo pipefail

# Part of every Windows since Windows 7 (names compared without letter case).
declare -A system_dll=()
for dll in advapi32 bcrypt crypt32 gdi32 iphlpapi kernel32 msvcrt ntdll ole32 oleaut32 rpcrt4 \
  secur32 shell32 shlwapi user32 userenv version ws2_32; do
  system_dll[$dll.dll]=1
done

[ $# -gt 0 ] || { echo "usage: $0 <program.exe>..." >&2; exit 2; }
objdump=$(command -v x86_64-w64-mingw32-objdump || command -v objdump) ||
  { echo "check-windows-imports: no objdump (Debian: binutils-mingw-w64-x86-64)" >&2; exit 2; }

status=0
for exe in "$@"; do
  if ! dump=$("$objdump" -p "$exe" 2>&1); then
    echo "check-windows-imports: $exe: $dump" >&2
    status=1
    continue
  fi
  mapfile -t dlls < <(sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' <<<"$dump" | tr -d '\r')
  if [ ${#dlls[@]} -eq 0 ]; then
    echo "check-windows-imports: $exe: no import table found (not a Windows program?)" >&2
    status=1
    continue
  fi
  bad=()
  for dll in "${dlls[@]}"; do
    lower=$(tr '[:upper:]' '[:lower:]' <<<"$dll")
    [ -n "${system_dll[$lower]:-}" ] || bad+=("$dll")
  done
  if [ ${#bad[@]} -gt 0 ]; then
    echo "check-windows-imports: $exe imports DLLs that Windows does not ship: ${bad[*]}" >&2
    status=1
  else
    echo "check-windows-imports: $(basename "$exe") imports only system DLLs: ${dlls[*]}"
  fi
done
exit $status
