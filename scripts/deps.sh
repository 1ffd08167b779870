#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and the demo need; quick when all are
# present. Extra package names may be given as arguments.
set -euo pipefail

packages=(
  cmake ninja-build ccache g++ pkg-config git ca-certificates tzdata openssl curl jq
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libzip-dev libbz2-dev bzip2
  libabsl-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  restic rclone
  systemd libsystemd-dev
  clang libclang-rt-14-dev
  "$@"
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
