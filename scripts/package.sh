#!/usr/bin/env bash
# Builds the agent's packages.
#   scripts/package.sh               both: the Debian package, then the Windows installer
#   scripts/package.sh --deb         build/package/ivra-agent_<version>_<arch>.deb from the default
#                                    preset (Debian 12)
#   scripts/package.sh --msi [ARGS]  the Windows installer: ivra-agent.exe (preset mingw), then
#                                    packaging/windows/build-msi.sh ARGS (build/package/*.msi)
# Environment (--deb):
#   IVRA_PACKAGE_DIR         where the package goes (default build/package)
#   IVRA_DEB_VERSION_SUFFIX  appended to the version, for a rebuild of the same version (+1, +2)
#   IVRA_DEB_MAINTAINER      the Maintainer field ("Name <address>")
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=""
trap '[ -z "$work" ] || rm -rf "$work"' EXIT

usage() {
  echo "usage: scripts/package.sh [--deb | --msi [ARGS...]]" >&2
  exit 2
}

build_deb() {
  bash scripts/deps.sh dpkg-dev binutils gzip

  if command -v ccache >/dev/null; then
    export CCACHE_DIR=${IVRA_CCACHE_DIR:-${IVRA_CACHE_DIR:-/var/cache/ivra-agent}/ccache}
    export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
    export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
    mkdir -p "$CCACHE_DIR"
  fi
  cmake --preset default >/dev/null
  cmake --build --preset default --target ivra-agent
  local binary=$root/build/default/src/cli/ivra-agent

  # The version the binary prints (the CMake project's version unless IVRA_VERSION was set).
  local version suffix=${IVRA_DEB_VERSION_SUFFIX:-}
  version=$("$binary" version | awk '{print $2}')
  if ! [[ $version =~ ^[0-9][A-Za-z0-9.+~]*$ ]] || ! [[ $suffix =~ ^[A-Za-z0-9.+~]*$ ]]; then
    echo "package.sh: '$version$suffix' is not a version a native Debian package can have" >&2
    exit 1
  fi
  version+=$suffix
  local arch maintainer
  arch=$(dpkg --print-architecture)
  maintainer=${IVRA_DEB_MAINTAINER:-IVRA agent packaging <packaging@ivra.example>}
  # Dates and file times from the commit, so that one commit gives one package.
  export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}

  local out=${IVRA_PACKAGE_DIR:-$root/build/package}
  mkdir -p "$out"
  work=$(mktemp -d "${TMPDIR:-/tmp}/ivra-deb.XXXXXX")
  local stage=$work/root doc=$work/root/usr/share/doc/ivra-agent
  umask 022
  mkdir -p "$stage/DEBIAN" "$stage/usr/sbin" "$stage/usr/share/man/man8" "$doc"

  # As dh_strip does: no debug information, symbol table, comments or notes.
  install -m 0755 "$binary" "$stage/usr/sbin/ivra-agent"
  strip --strip-unneeded --remove-section=.comment --remove-section=.note \
    "$stage/usr/sbin/ivra-agent"
  sed "s/@VERSION@/$version/" docs/ivra-agent.8 | gzip -9n >"$stage/usr/share/man/man8/ivra-agent.8.gz"
  install -m 0644 README.md packaging/deb/copyright "$doc/"
  {
    printf 'ivra-agent (%s) stable; urgency=medium\n\n' "$version"
    printf '  * Release %s of ivra-agent.\n\n' "$version"
    printf ' -- %s  %s\n' "$maintainer" "$(date -u -R -d "@$SOURCE_DATE_EPOCH")"
  } | gzip -9n >"$doc/changelog.gz"

  # The shared libraries the binary needs, as the packages that hold them on this machine.
  mkdir -p "$work/src/debian"
  printf 'Source: ivra-agent\n\nPackage: ivra-agent\nArchitecture: any\n' >"$work/src/debian/control"
  local depends
  depends=$(cd "$work/src" && dpkg-shlibdeps -O -e"$stage/usr/sbin/ivra-agent" |
    sed -n 's/^shlibs:Depends=//p')
  if [ -z "$depends" ]; then
    echo "package.sh: dpkg-shlibdeps found no dependencies" >&2
    exit 1
  fi

  # Installed-Size as dpkg-gencontrol counts it: KiB per file, rounded up, one per folder.
  local size
  size=$(cd "$stage" && find usr -printf '%y %s\n' |
    awk '$1 == "f" { s += int(($2 + 1023) / 1024); next } { s += 1 } END { print s }')

  for script in postinst prerm postrm; do
    install -m 0755 "packaging/deb/$script" "$stage/DEBIAN/$script"
  done
  local control
  control=$(<packaging/deb/control.in)
  control=${control//@VERSION@/$version}
  control=${control//@ARCH@/$arch}
  control=${control//@MAINTAINER@/$maintainer}
  control=${control//@INSTALLED_SIZE@/$size}
  control=${control//@DEPENDS@/$depends}
  printf '%s\n' "$control" >"$stage/DEBIAN/control"
  (cd "$stage" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) \
    >"$stage/DEBIAN/md5sums"
  chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"

  local deb=$out/ivra-agent_${version}_${arch}.deb
  dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
  echo "$deb"
}

# The installer holds ivra-agent.exe: built here first when IVRA_MSI_AGENT_EXE names none, from the
# cross-built libraries (scripts/windows-deps.sh, cached outside the clone) with the mingw preset.
build_msi() {
  bash scripts/deps.sh g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wixl msitools
  if [ -z "${IVRA_MSI_AGENT_EXE:-}" ]; then
    IVRA_MSI_AGENT_EXE=$(bash scripts/windows-agent.sh)
    export IVRA_MSI_AGENT_EXE
  fi
  bash packaging/windows/build-msi.sh "$@"
}

case "${1:-}" in
  "")
    build_deb
    build_msi
    ;;
  --deb)
    [ $# -eq 1 ] || usage
    build_deb
    ;;
  --msi)
    shift
    build_msi "$@"
    ;;
  *) usage ;;
esac
