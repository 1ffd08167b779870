#!/usr/bin/env bash
# Builds the Windows installer ivra-agent-<version>-x64.msi (version from the CMake project) into
# OUT_DIR (default build/package) from build/mingw-agent/src/cli/ivra-agent.exe (preset mingw,
# see scripts/windows-test.sh), on Linux:
#   1. agent_actions.dll, the installer's custom actions, with mingw-w64;
#   2. the package with wixl (ivra-agent.wxs), holding a stripped copy of ivra-agent.exe;
#   3. with msibuild, what wixl 0.101 cannot write: the rollback bit of IvraEnrollRollback and
#      the inclusive upper bound of the upgrade search (a rebuilt package of the same version
#      replaces the installed one instead of being installed beside it).
# Needs the Debian packages wixl, msitools (bash scripts/deps.sh wixl msitools) and
# gcc-mingw-w64-x86-64.
#   packaging/windows/build-msi.sh [OUT_DIR]
#   IVRA_MSI_AGENT_EXE=...  another ivra-agent.exe
#   IVRA_MSI_VERSION=x.y.z  another product version (the installer test builds an upgrade)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out_dir=${1:-$root/build/package}
agent_exe=${IVRA_MSI_AGENT_EXE:-$root/build/mingw-agent/src/cli/ivra-agent.exe}

die() {
  echo "build-msi: $*" >&2
  exit 1
}
for tool in wixl msibuild msiinfo; do
  command -v "$tool" >/dev/null || die "$tool is missing (bash scripts/deps.sh wixl msitools)"
done
cc=$(command -v x86_64-w64-mingw32-gcc || command -v x86_64-w64-mingw32-gcc-posix) ||
  die "x86_64-w64-mingw32-gcc is missing (Debian package gcc-mingw-w64-x86-64)"
[ -f "$agent_exe" ] ||
  die "$agent_exe is missing: build it with the mingw preset (scripts/windows-test.sh, or README.md, Windows)"

version=${IVRA_MSI_VERSION:-$(sed -n 's/^project(ivra-agent VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")}
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "no version x.y.z in CMakeLists.txt (got '$version')"

mkdir -p "$out_dir"
out_dir=$(cd "$out_dir" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/ivra-msi.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$cc" -O2 -Wall -Wextra -Wpedantic -Werror -shared -static-libgcc -s \
  -o "$work/agent_actions.dll" "$here/agent_actions.c" -lmsi -ladvapi32
x86_64-w64-mingw32-strip -o "$work/ivra-agent.exe" "$agent_exe"

msi=$work/ivra-agent.msi
# wixl warns about attributes it does not know; none is used here, so any warning fails the build.
# It takes the files' paths relative to the current folder only.
(cd "$work" && wixl -a x64 -D "Version=$version" -D AgentExe=ivra-agent.exe \
  -D Actions=agent_actions.dll -o "$msi" "$here/ivra-agent.wxs") 2>"$work/wixl.log" ||
  { cat "$work/wixl.log" >&2; die "wixl failed"; }
if [ -s "$work/wixl.log" ]; then
  cat "$work/wixl.log" >&2
  die "wixl warned (see above)"
fi

# msidbCustomActionTypeRollback (0x100) on the in-script action that undoes an enrollment.
msibuild "$msi" -q "UPDATE \`CustomAction\` SET \`Type\` = 3393 WHERE \`Action\` = 'IvraEnrollRollback'"
# msidbUpgradeAttributesVersionMaxInclusive (0x200) beside MigrateFeatures (0x1); the attributes
# are part of the row's key, so the row is replaced.
upgrade_code=$(sed -n 's/.*UpgradeCode="\([0-9A-F-]*\)".*/{\1}/p' "$here/ivra-agent.wxs")
msibuild "$msi" -q "DELETE FROM \`Upgrade\` WHERE \`ActionProperty\` = 'WIX_UPGRADE_DETECTED'"
msibuild "$msi" -q "INSERT INTO \`Upgrade\` (\`UpgradeCode\`, \`VersionMax\`, \`Attributes\`, \`ActionProperty\`) VALUES ('$upgrade_code', '$version', 513, 'WIX_UPGRADE_DETECTED')"

# The patched rows, read back: an update that matched nothing must not pass unnoticed.
check_row() {
  msiinfo export "$msi" "$1" | tr -d '\r' | grep -qE "$2" || die "table $1 lacks the row /$2/"
}
check_row CustomAction $'^IvraEnrollRollback\t3393\tAgentActions\tRunAgentBestEffort'
check_row CustomAction $'^IvraEnroll\t3073\tAgentActions\tEnrollAgent'
check_row CustomAction $'^IvraRemove\t3137\tAgentActions\tRunAgentBestEffort'
check_row Upgrade $'\t513\t+WIX_UPGRADE_DETECTED$'

target=$out_dir/ivra-agent-$version-x64.msi
mv "$msi" "$target"
echo "build-msi: $target ($(du -k "$target" | cut -f1) KiB)"
