#!/usr/bin/env bash
# Cross-builds what the Windows build of the agent needs, from Debian bookworm's own packages, and
# keeps it outside the clone:
#   - a prefix of static libraries for x86_64-w64-mingw32 (posix thread model): OpenSSL 3.0,
#     curl 7.88 (HTTP and HTTPS over OpenSSL, nothing else), bzip2, libzip (zlib and bzip2 only),
#     abseil, fmt and nlohmann-json's headers, from the source packages with Debian's patches;
#     zlib is the binary package libz-mingw-w64-dev's, copied in;
#   - restic.exe, from Debian's restic source package built by Debian's Go against the golang-*-dev
#     packages (GOPATH mode, no module proxy). Debian does not package go-ole, which only restic's
#     VSS support uses, so that file is left out: everything works except --use-fs-snapshot,
#     which reports that snapshots are unsupported (the agent never passes it).
#
# Both land in $IVRA_CACHE_DIR (default /var/cache/ivra-agent) as mingw-<hash> and
# restic-windows-<hash>/restic.exe, the hash taken over the versions really built and the recipe
# below. A second run finds them through a link named after the recipe alone, so it neither
# downloads nor builds. A build happens in a temporary folder and is renamed into place only when
# complete, so an interrupted run leaves nothing that looks finished.
#
#   scripts/windows-deps.sh                 both; the prefix's path is the last line of output
#   scripts/windows-deps.sh --print-prefix  the library prefix only; prints its path
#   scripts/windows-deps.sh --print-restic  restic.exe only; prints its path
#
# Progress goes to standard error, paths to standard output. IVRA_DEPS_JOBS sets the build's
# parallelism (default 2); IVRA_DEPS_WORKDIR keeps the build folder (for looking into a failure)
# and lets a rerun skip the steps it finished.
set -euo pipefail

want_prefix=1
want_restic=1
case "${1:-}" in
  "") ;;
  --print-prefix) want_restic=0 ;;
  --print-restic) want_prefix=0 ;;
  -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
  *) echo "windows-deps: unknown argument $1 (see --help)" >&2; exit 2 ;;
esac

cache_root=${IVRA_CACHE_DIR:-/var/cache/ivra-agent}
jobs=${IVRA_DEPS_JOBS:-2}
triple=x86_64-w64-mingw32
sysroot=/usr/$triple

# The flags of the lead's builds must not leak into these.
unset CFLAGS CXXFLAGS CPPFLAGS LDFLAGS CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER \
  CMAKE_TOOLCHAIN_FILE CMAKE_PREFIX_PATH GOFLAGS GOPATH GOROOT GO111MODULE

log() { echo "windows-deps: $*" >&2; }
die() { log "$*"; exit 1; }

# --- Versions ---------------------------------------------------------------------------------
# Tried in this order. The newest version a source list names is not always served whole (an
# answer of 404 for its .dsc has been seen), so older ones follow; after the pinned ones, any
# other version of the same upstream series that the list names, newest first.
declare -A PINNED=(
  [openssl]="3.0.22-1~deb12u2 3.0.20-1~deb12u2 3.0.17-1~deb12u2"
  [curl]="7.88.1-10+deb12u15 7.88.1-10+deb12u5"
  [bzip2]="1.0.8-5"
  [libzip]="1.7.3-1"
  [abseil]="20220623.1-1+deb12u2"
  [fmtlib]="9.1.0+ds1-2"
  [nlohmann-json3]="3.11.2-2"
  [restic]="0.14.0-1"
  [golang-golang-x-sys]="0.3.0-1"
)
declare -A SERIES=(
  [openssl]="3.0.*" [curl]="7.88.1-*" [bzip2]="1.0.8-*" [libzip]="1.7.3-*"
  [abseil]="20220623.1-*" [fmtlib]="9.1.0+ds1-*" [nlohmann-json3]="3.11.2-*"
  [restic]="0.14.0-*" [golang-golang-x-sys]="0.3.0-*"
)
LIB_SOURCES=(openssl curl bzip2 libzip abseil fmtlib nlohmann-json3)
RESTIC_SOURCES=(restic golang-golang-x-sys)

# OpenSSL reads its configuration, engines and providers from folders compiled into the library.
# Left to follow the install prefix they would name C:\var\cache\..., a folder any user of the
# machine may create, and the service runs as LocalSystem: point them at Program Files (upstream's
# own Windows defaults, writable by administrators only) and do not read a configuration file at
# start-up at all. The agent trusts its own CA and the Windows store, never OpenSSL's folder.
OPENSSL_DIRS=(
  "OPENSSLDIR=C:/Program Files/Common Files/SSL"
  "ENGINESDIR=C:/Program Files/OpenSSL/lib/engines-3"
  "MODULESDIR=C:/Program Files/OpenSSL/lib/ossl-modules"
)

# --- Packages ---------------------------------------------------------------------------------
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}
apt_updated=0
ensure_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  log "installing ${missing[*]}"
  if [ "$apt_updated" = 0 ]; then
    as_root apt-get update -qq
    apt_updated=1
  fi
  DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
}

# --- Recipe and cache -------------------------------------------------------------------------
# A recipe is the text of the functions that build it, the versions it may use and the tools it
# builds with; its hash names the link to the last result.
recipe_hash() {
  local kind=$1 pkg f
  shift
  {
    echo "$kind"
    for pkg in "${@}"; do
      if [ -n "${PINNED[$pkg]+x}" ]; then echo "$pkg: ${PINNED[$pkg]} (${SERIES[$pkg]})"; fi
    done
    for f in "$@"; do
      if declare -F "$f" >/dev/null; then declare -f "$f"; fi
    done
    case $kind in
      mingw)
        printf '%s\n' "${OPENSSL_DIRS[@]}"
        dpkg-query -W -f='${Package} ${Version}\n' gcc-mingw-w64-x86-64-posix \
          g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64 \
          libz-mingw-w64-dev
        ;;
    esac
  } | sha256sum | cut -c1-16
}

# The result a recipe link leads to, if it is there.
cached_result() {
  local link=$1 what=$2 target
  [ -L "$link" ] || return 1
  target=$(readlink -f "$link") || return 1
  [ -e "$target/$what" ] || return 1
  echo "$target"
}

# Renames a finished build into place and points the recipe link at it.
publish() {
  local tmp=$1 final=$2 link=$3
  if [ -e "$final" ]; then
    rm -rf "$tmp"  # the same versions built by the same recipe: keep the first
  else
    mv -T "$tmp" "$final"
  fi
  ln -sfn "$(basename "$final")" "$link.new"
  mv -T "$link.new" "$link"
}

# The libraries are installed under <prefix>.tmp: the CMake packages and pkg-config files written
# there name that folder, and are made to name the final one before the rename. Nothing else may
# carry the temporary name.
relocate_prefix() {
  local from=$1 to=$2 f
  while read -r f; do
    sed -i "s|${from//./\\.}|$to|g" "$f"
  done < <(grep -rlIF -- "$from" "$from")
  if grep -rlF -- "$from" "$from" >&2; then
    die "the files above name the temporary folder $from"
  fi
}

# --- Source packages through a private apt configuration --------------------------------------
# The machine's own sources stay untouched: a deb-src twin of its Debian entries, with lists and
# caches of its own inside the work folder.
apt_private=()
setup_private_apt() {
  [ ${#apt_private[@]} -eq 0 ] || return 0
  local dir=$work/apt
  mkdir -p "$dir/sources.list.d" "$dir/lists/partial" "$dir/cache/archives/partial"
  : >"$dir/empty.list"
  local src
  for src in /etc/apt/sources.list.d/*.sources; do
    [ -e "$src" ] || continue
    grep -q 'debian' "$src" || continue
    sed -E 's/^Types:.*/Types: deb-src/' "$src" >"$dir/sources.list.d/$(basename "$src")"
  done
  if [ -f /etc/apt/sources.list ]; then
    sed -nE 's/^deb[[:space:]]+/deb-src /p' /etc/apt/sources.list | grep debian \
      >"$dir/sources.list.d/from-sources-list.list" || true
  fi
  [ -n "$(ls "$dir/sources.list.d")" ] || die "no Debian entry in /etc/apt to take sources from"
  apt_private=(
    -o "Dir::Etc::sourcelist=$dir/empty.list" -o "Dir::Etc::sourceparts=$dir/sources.list.d"
    -o "Dir::State::lists=$dir/lists" -o "Dir::Cache=$dir/cache" -o "APT::Sandbox::User=root"
  )
  log "reading the source lists of bookworm"
  apt-get "${apt_private[@]}" -qq update >"$work/logs/apt-update.log" 2>&1 ||
    { tail -20 "$work/logs/apt-update.log" >&2; die "apt-get update (private sources) failed"; }
}

# Versions of a source package to try: the pinned ones, then the others of its series that the
# lists name, newest first.
candidate_versions() {
  local pkg=$1 v out=() served=() i j
  for v in ${PINNED[$pkg]}; do out+=("$v"); done
  mapfile -t served < <(apt-cache "${apt_private[@]}" showsrc --only-source "$pkg" 2>/dev/null |
    sed -n 's/^Version: //p' | sort -u)
  # Newest first by Debian's ordering (a handful of entries, so a plain selection sort).
  for ((i = 0; i < ${#served[@]}; i++)); do
    for ((j = i + 1; j < ${#served[@]}; j++)); do
      if dpkg --compare-versions "${served[j]}" gt "${served[i]}"; then
        v=${served[i]}; served[i]=${served[j]}; served[j]=$v
      fi
    done
  done
  for v in "${served[@]}"; do
    # shellcheck disable=SC2053  # the series is a glob
    [[ ${v#*:} == ${SERIES[$pkg]} ]] || continue
    [[ " ${out[*]} " == *" $v "* ]] || out+=("$v")
  done
  printf '%s\n' "${out[@]}"
}

# Downloads one source package, unpacks it with Debian's patches applied into $work/src/<pkg>,
# and records the version that was used.
declare -A BUILT=()
fetch_source() {
  local pkg=$1 v dsc
  [ -z "${BUILT[$pkg]:-}" ] || return 0
  if [ -f "$work/src/$pkg.version" ] && [ -d "$work/src/$pkg" ]; then
    BUILT[$pkg]=$(cat "$work/src/$pkg.version")
    return 0
  fi
  setup_private_apt
  mkdir -p "$work/downloads" "$work/src"
  while read -r v; do
    if (cd "$work/downloads" && apt-get "${apt_private[@]}" source --download-only "$pkg=$v") \
      >>"$work/logs/download-$pkg.log" 2>&1; then
      dsc=$work/downloads/${pkg}_${v#*:}.dsc
      rm -rf "$work/src/$pkg"
      dpkg-source -x "$dsc" "$work/src/$pkg" >>"$work/logs/download-$pkg.log" 2>&1 ||
        { tail -20 "$work/logs/download-$pkg.log" >&2; die "unpacking $pkg $v failed"; }
      echo "$v" >"$work/src/$pkg.version"
      BUILT[$pkg]=$v
      log "source $pkg $v"
      return 0
    fi
    log "$pkg $v is not served whole; trying the next version"
  done < <(candidate_versions "$pkg")
  tail -5 "$work/logs/download-$pkg.log" >&2
  die "no version of $pkg could be downloaded"
}

# Runs one build step once per work folder, in a subshell of its own with errexit in force (a
# function called from an if would run with it ignored), its output in a log shown on failure.
step() {
  local name=$1 start=$SECONDS rc
  shift
  [ ! -f "$work/stamps/$name" ] || return 0
  log "building $name"
  set +e
  (
    set -e
    "$@"
  ) >"$work/logs/$name.log" 2>&1
  rc=$?
  set -e
  if [ "$rc" != 0 ]; then
    tail -40 "$work/logs/$name.log" >&2
    die "$name failed (log: $work/logs/$name.log)"
  fi
  touch "$work/stamps/$name"
  log "built $name in $((SECONDS - start)) s"
}

# --- The libraries ----------------------------------------------------------------------------
write_toolchain() {
  cat >"$work/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $triple-gcc-posix)
set(CMAKE_CXX_COMPILER $triple-g++-posix)
set(CMAKE_RC_COMPILER $triple-windres)
set(CMAKE_FIND_ROOT_PATH "$dest" "$sysroot")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
}

cmake_build() {  # source folder, then configure options
  local srcdir=$1 bin
  shift
  bin=$work/build/$(basename "$srcdir")
  rm -rf "$bin"
  cmake -S "$srcdir" -B "$bin" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$dest" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF "$@"
  cmake --build "$bin" -j "$jobs"
  cmake --install "$bin"
}

build_openssl() {
  cd "$work/src/openssl"
  ./Configure mingw64 no-shared no-tests no-autoload-config \
    --cross-compile-prefix=$triple- CC=gcc-posix CXX=g++-posix \
    --prefix="$dest" --libdir=lib
  make -j "$jobs" build_libs "${OPENSSL_DIRS[@]}"
  make install_dev "${OPENSSL_DIRS[@]}"
  # The folders really compiled in (see OPENSSL_DIRS).
  grep -aq 'OPENSSLDIR: "C:/Program Files/Common Files/SSL"' "$dest/lib/libcrypto.a"
}

build_curl() {
  local s=$work/src/curl
  # Debian builds its OpenSSL flavour with the GnuTLS and NSS renaming patches taken off again
  # (its rules pop the last two of the series); do the same.
  if [ ! -f "$s/.ivra-flavour-openssl" ]; then
    (cd "$s" && patch -R -p1 <debian/patches/99_nss.patch && patch -R -p1 <debian/patches/90_gnutls.patch)
    touch "$s/.ivra-flavour-openssl"
  fi
  cmake_build "$s" \
    -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$dest" -DOPENSSL_USE_STATIC_LIBS=ON \
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DCURL_WINDOWS_SSPI=OFF \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_NGTCP2=OFF \
    -DUSE_QUICHE=OFF -DUSE_MSH3=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF
}

install_zlib() {
  install -d "$dest/lib" "$dest/include"
  install -m 644 "$sysroot/lib/libz.a" "$dest/lib/libz.a"
  install -m 644 "$sysroot/include/zlib.h" "$sysroot/include/zconf.h" "$dest/include/"
}

build_bzip2() {
  cd "$work/src/bzip2"
  make -j "$jobs" libbz2.a CC=$triple-gcc-posix AR=$triple-ar RANLIB=$triple-ranlib \
    CFLAGS="-O2 -D_FILE_OFFSET_BITS=64"
  install -d "$dest/lib" "$dest/include"
  install -m 644 libbz2.a "$dest/lib/libbz2.a"
  install -m 644 bzlib.h "$dest/include/bzlib.h"
}

build_libzip() {
  cmake_build "$work/src/libzip" \
    -DENABLE_BZIP2=ON -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_WINDOWS_CRYPTO=OFF \
    -DZLIB_LIBRARY="$dest/lib/libz.a" -DZLIB_INCLUDE_DIR="$dest/include" \
    -DBZIP2_LIBRARY_RELEASE="$dest/lib/libbz2.a" -DBZIP2_INCLUDE_DIR="$dest/include" \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
}

build_abseil() {
  # The time-zone code lets a program supply its own zone data by defining the hook
  # cctz_extension::zone_info_source_factory (the agent carries the IANA database that way); the
  # library's default is weak on every GCC target but MinGW, where two definitions then collide.
  # GNU ld for Windows does let a strong definition replace a weak one, so make it weak there too.
  # (A MinGW program that defines no hook of its own then fails to link, rather than running
  # without zone data; every program of this project defines it.)
  local f=$work/src/abseil/absl/time/internal/cctz/src/zone_info_source.cc
  sed -i 's/^#if (__has_attribute(weak) || defined(__GNUC__)) \&\& !defined(__MINGW32__)$/#if __has_attribute(weak) || defined(__GNUC__)/' "$f"
  grep -q '^#if __has_attribute(weak) || defined(__GNUC__)$' "$f"
  cmake_build "$work/src/abseil" \
    -DCMAKE_CXX_STANDARD=20 -DABSL_PROPAGATE_CXX_STD=ON -DABSL_ENABLE_INSTALL=ON \
    -DABSL_BUILD_TESTING=OFF -DBUILD_TESTING=OFF
}

build_fmt() {
  cmake_build "$work/src/fmtlib" -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON
}

build_nlohmann_json() {
  cmake_build "$work/src/nlohmann-json3" -DJSON_BuildTests=OFF -DJSON_Install=ON
}

LIB_RECIPE=(write_toolchain cmake_build build_openssl build_curl install_zlib build_bzip2
  build_libzip build_abseil build_fmt build_nlohmann_json)

lib_packages=(cmake ninja-build make perl patch dpkg-dev xz-utils bzip2 gzip
  gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-x86-64-dev libz-mingw-w64-dev)

make_prefix() {
  local link key pkg manifest final start=$SECONDS
  ensure_packages "${lib_packages[@]}"
  key=$(recipe_hash mingw "${LIB_SOURCES[@]}" "${LIB_RECIPE[@]}")
  link=$cache_root/mingw-recipe-$key
  if prefix=$(cached_result "$link" ivra-deps.txt); then
    log "library prefix cached: $prefix"
    return 0
  fi
  exec 8>"$cache_root/.mingw.lock"
  flock 8
  if prefix=$(cached_result "$link" ivra-deps.txt); then  # built meanwhile by another run
    log "library prefix cached: $prefix"
    return 0
  fi

  for pkg in "${LIB_SOURCES[@]}"; do fetch_source "$pkg"; done
  # The prefix is named after what is really built: the recipe and the versions served.
  manifest=$(
    echo "# static libraries for $triple, built by scripts/windows-deps.sh (recipe $key)"
    for pkg in "${LIB_SOURCES[@]}"; do echo "$pkg ${BUILT[$pkg]}"; done
    dpkg-query -W -f='${Package} ${Version}\n' libz-mingw-w64-dev gcc-mingw-w64-x86-64-posix \
      mingw-w64-x86-64-dev
  )
  final=$cache_root/mingw-$(sha256sum <<<"$manifest" | cut -c1-16)
  dest=$final.tmp
  if [ ! -f "$work/stamps/prefix-started" ]; then
    # Under the lock, any temporary folder is what an interrupted run left.
    rm -rf "$cache_root"/mingw-*.tmp
    touch "$work/stamps/prefix-started"
  fi
  mkdir -p "$dest"
  write_toolchain
  step openssl build_openssl
  step curl build_curl
  step zlib install_zlib
  step bzip2 build_bzip2
  step libzip build_libzip
  step abseil build_abseil
  step fmt build_fmt
  step nlohmann-json build_nlohmann_json
  relocate_prefix "$dest" "$final"
  echo "$manifest" >"$dest/ivra-deps.txt"
  publish "$dest" "$final" "$link"
  rm -f "$work/stamps/"*
  prefix=$final
  log "library prefix built in $((SECONDS - start)) s: $prefix"
}

# --- restic.exe -------------------------------------------------------------------------------
# The golang-*-dev packages that restic's Build-Depends names (Go itself for golang-any), and
# mousetrap, which cobra's Windows file needs.
restic_go_packages() {
  sed -n '/^Build-Depends:/,/^[A-Z][A-Za-z-]*:/p' "$work/downloads/restic_${BUILT[restic]#*:}.dsc" |
    sed '$d; s/^Build-Depends://' | tr ',' '\n' | sed -E 's/\(.*\)//; s/\|.*//; s/[[:space:]]//g' |
    sed -n -E 's/^golang-any$/golang-go/p; /^golang-.*-dev$/p'
  echo golang-github-inconshreveable-mousetrap-dev
}

build_restic() {
  local gopath=$work/gopath overlay=$work/overlay r
  rm -rf "$gopath" "$overlay"
  r=$gopath/src/github.com/restic/restic
  mkdir -p "$(dirname "$r")" "$overlay/src/golang.org/x"
  cp -a "$work/src/restic" "$r"
  # Debian's golang-golang-x-sys-dev leaves out the windows/ folder; its source package has it.
  cp -a "$work/src/golang-golang-x-sys" "$overlay/src/golang.org/x/sys"
  # No go-ole in Debian: without the VSS file, the stand-in of other platforms serves Windows too.
  rm "$r/internal/fs/vss_windows.go"
  sed -i -E '/^\/\/go:build !windows$/d; /^\/\/ \+build !windows$/d' "$r/internal/fs/vss.go"
  if grep -q 'build.*windows' "$r/internal/fs/vss.go"; then
    echo "vss.go still names windows in a build constraint" >&2
    return 1
  fi
  cd "$r"
  GOPATH=$gopath:$overlay:/usr/share/gocode GO111MODULE=off GOOS=windows GOARCH=amd64 \
    CGO_ENABLED=0 GOCACHE=$work/gocache GOFLAGS='' \
    go build -trimpath -ldflags "-s -w" -o "$work/restic.exe" ./cmd/restic
  $triple-objdump -f "$work/restic.exe" | grep -q 'pei-x86-64'
}

make_restic() {
  local link key gopkgs=() manifest final start=$SECONDS
  ensure_packages dpkg-dev patch xz-utils gzip binutils-mingw-w64-x86-64
  key=$(recipe_hash restic "${RESTIC_SOURCES[@]}" build_restic restic_go_packages)
  link=$cache_root/restic-windows-recipe-$key
  if restic_dir=$(cached_result "$link" restic.exe); then
    log "restic.exe cached: $restic_dir/restic.exe"
    return 0
  fi
  exec 9>"$cache_root/.restic.lock"
  flock 9
  if restic_dir=$(cached_result "$link" restic.exe); then
    log "restic.exe cached: $restic_dir/restic.exe"
    return 0
  fi
  fetch_source restic
  fetch_source golang-golang-x-sys
  mapfile -t gopkgs < <(restic_go_packages | sort -u)
  ensure_packages "${gopkgs[@]}"
  step restic build_restic
  manifest=$(
    echo "# restic.exe for windows/amd64, built by scripts/windows-deps.sh (recipe $key)"
    echo "restic ${BUILT[restic]}"
    echo "golang-golang-x-sys ${BUILT[golang-golang-x-sys]} (source package)"
    go version
    dpkg-query -W -f='${Package} ${Version}\n' "${gopkgs[@]}"
    echo "left out: internal/fs/vss_windows.go (go-ole is not in Debian; --use-fs-snapshot is unsupported)"
  )
  final=$cache_root/restic-windows-$(sha256sum <<<"$manifest" | cut -c1-16)
  rm -rf "$cache_root"/restic-windows-*.tmp
  mkdir -p "$final.tmp"
  cp "$work/restic.exe" "$final.tmp/restic.exe"
  echo "$manifest" >"$final.tmp/ivra-deps.txt"
  publish "$final.tmp" "$final" "$link"
  rm -f "$work/stamps/restic"
  restic_dir=$final
  log "restic.exe built in $((SECONDS - start)) s: $restic_dir/restic.exe"
}

# --- Main -------------------------------------------------------------------------------------
if ! mkdir -p "$cache_root" 2>/dev/null || [ ! -w "$cache_root" ]; then
  die "cannot write $cache_root (run as root, or set IVRA_CACHE_DIR to a folder of yours)"
fi

if [ -n "${IVRA_DEPS_WORKDIR:-}" ]; then
  work=$IVRA_DEPS_WORKDIR
  mkdir -p "$work"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/ivra-windows-deps.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
work=$(cd "$work" && pwd)
mkdir -p "$work/logs" "$work/stamps"

prefix=""
restic_dir=""
if [ "$want_restic" = 1 ]; then
  make_restic
fi
if [ "$want_prefix" = 1 ]; then
  make_prefix
fi

if [ "$want_prefix" = 0 ]; then
  echo "$restic_dir/restic.exe"
elif [ "$want_restic" = 0 ]; then
  echo "$prefix"
else
  log "restic.exe: $restic_dir/restic.exe"
  echo "$prefix"
fi
