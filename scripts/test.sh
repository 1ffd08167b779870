#!/usr/bin/env bash
# Installs what the build and the tests need (Debian 12), builds, and runs the whole suite in the
# default and the sanitizer presets. Ends non-zero on any failure.
#   IVRA_PRESETS="default asan tsan"  chooses the presets (default: "default asan tsan").
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build g++ pkg-config git ca-certificates tzdata openssl
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libzip-dev libbz2-dev bzip2
  libabsl-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  restic rclone
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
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
exit $status
