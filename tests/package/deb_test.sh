#!/usr/bin/env bash
# The Debian package from end to end: built from the default preset and checked (contents,
# fields, manual page, lintian); then installed, enrolled against the stand-in server with
# --fingerprint and --password-file, upgraded to a rebuilt package, removed and purged, with each
# step's files checked.
#
# The package steps run on this machine as it is, seen through a copy-on-write overlay in a mount
# and PID namespace of their own: apt, dpkg, the maintainer scripts and the agent run chrooted in
# it against the machine's real dpkg database, libraries and systemctl, while every write lands in
# a temporary folder. When the namespace ends (whatever way the test ends) its mounts and
# processes go with it, and the machine is left as it was; the test checks that too.
#
# systemd does not run the machine here (a container), and inside the chroot systemctl ignores
# what needs a running manager (start, stop, restart, daemon-reload) and still enables and
# disables units. A recording systemctl ahead of the real one on PATH shows which calls the
# agent and the maintainer scripts make; for the upgrade, systemd's runtime folder is made in the
# overlay so that the scripts take the path they take on a machine where systemd runs.
#
# The package steps need root and overlay mounts (skipped, saying so, where the machine refuses
# them). IVRA_SKIP_PACKAGE=1 skips it all.
set -euo pipefail
cd "$(dirname "$0")/../.."

fail() {
  echo "deb_test: FAIL: $*" >&2
  exit 1
}
step() { printf '=== deb_test: %s\n' "$*"; }

# The package steps, run by the test itself inside the new namespaces (see the end of the file).
inside() {
  local work=$DEB_TEST_WORK root=$DEB_TEST_WORK/root
  local deb=$DEB_TEST_DEB next=$DEB_TEST_NEXT
  mkdir -p "$work/upper" "$work/overlay-work" "$root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/overlay-work" "$root"
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
  mount -t tmpfs -o mode=0755 tmpfs "$root/run"

  in_root() {
    chroot "$root" /usr/bin/env -i HOME=/root LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
  }
  local calls=$root/tmp/systemctl-calls
  cat >"$root/usr/local/sbin/systemctl" <<'EOF'
#!/bin/sh
echo "$*" >>/tmp/systemctl-calls
exec /usr/bin/systemctl "$@"
EOF
  chmod 0755 "$root/usr/local/sbin/systemctl"
  : >"$calls"
  # This container's policy forbids starting services; a machine has no such policy.
  rm -f "$root/usr/sbin/policy-rc.d"
  cp "$deb" "$next" "$root/tmp/"

  local data=$root/var/lib/Ivra/Agent
  local unit=$root/etc/systemd/system/ivra-agent.service
  local wants=$root/etc/systemd/system/multi-user.target.wants/ivra-agent.service
  status_of() { in_root dpkg-query -W -f='${Status} ${Version}' ivra-agent 2>/dev/null || true; }
  mode_of() { stat -c %a "$1"; }
  # Every file of the enrollment and the unit, with its mode and digest.
  enrollment() {
    (cd "$root" && find var/lib/Ivra etc/systemd/system -ipath '*ivra*' \( \
      \( -type f -printf '%p %m ' -exec sha256sum {} \; \) -o \( -type l -printf '%p -> %l\n' \) \) |
      sort)
  }

  # node_exporter's textfile folder, as its package leaves it: the package links the agent's
  # metrics into it.
  local textfile=$root/var/lib/prometheus/node-exporter
  mkdir -p "$textfile"
  step "apt-get install ./$(basename "$deb")"
  in_root apt-get install -y -q "/tmp/$(basename "$deb")" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; fail "apt-get install failed"; }
  [ "$(status_of)" = "install ok installed $DEB_TEST_VERSION" ] || fail "status: $(status_of)"
  [ -x "$root/usr/sbin/ivra-agent" ] || fail "no /usr/sbin/ivra-agent"
  [ "$(in_root ivra-agent version)" = "ivra-agent $DEB_TEST_VERSION" ] || fail "version"
  in_root man -w ivra-agent | grep -qx /usr/share/man/man8/ivra-agent.8.gz || fail "man -w"
  for f in README.md copyright changelog.gz; do
    [ -f "$root/usr/share/doc/ivra-agent/$f" ] || fail "no /usr/share/doc/ivra-agent/$f"
  done
  # Installing enrolls nothing and registers nothing.
  [ ! -e "$root/var/lib/Ivra" ] || fail "installing made the data directory"
  [ ! -e "$unit" ] || fail "installing registered a service"
  [ "$(in_root ivra-agent status)" = "status: not enrolled" ] || fail "status after installing"
  [ ! -s "$calls" ] || fail "installing called systemctl: $(cat "$calls")"
  [ "$(readlink "$textfile/ivra-agent.prom")" = /var/lib/Ivra/Agent/ivra-agent.prom ] ||
    fail "the metrics are not linked into node_exporter's textfile folder"

  step "ivra-agent install --fingerprint ... --password-file ..."
  # The password file as an editor leaves it: one line with its line end.
  install -m 0600 "$work/admin-password" "$root/root/ivra-pw"
  echo >>"$root/root/ivra-pw"
  in_root ivra-agent install --server "$DEB_TEST_URL" --username admin \
    --password-file /root/ivra-pw --fingerprint "$DEB_TEST_FINGERPRINT" --paths /srv \
    >"$work/install.out" 2>&1 || { cat "$work/install.out" >&2; fail "install failed"; }
  grep -q '^Enrolled as client .* Agent installed and started\.$' "$work/install.out" ||
    { cat "$work/install.out" >&2; fail "install's last line"; }
  [ "$(mode_of "$data/agent.json")" = 600 ] || fail "agent.json mode"
  [ "$(mode_of "$data/state")" = 700 ] || fail "state folder mode"
  for f in client.key:600 client.pem:600 client.crt:644 ivra-mtls-ca.crt:644; do
    [ "$(mode_of "$data/state/${f%%:*}")" = "${f#*:}" ] || fail "mode of state/${f%%:*}"
  done
  [ "$(jq -r .serverFingerprint "$data/agent.json")" = "$DEB_TEST_FINGERPRINT_HEX" ] ||
    fail "agent.json pins another fingerprint"
  [ "$(jq -c .backupPaths "$data/agent.json")" = '["/srv"]' ] || fail "backup paths"
  grep -qx 'ExecStart=/usr/sbin/ivra-agent run' "$unit" || fail "the unit's ExecStart"
  [ "$(readlink "$wants")" = /etc/systemd/system/ivra-agent.service ] || fail "not enabled"
  printf 'daemon-reload\nenable ivra-agent.service\nrestart ivra-agent.service\n' |
    cmp -s - "$calls" || fail "install's systemctl calls: $(cat "$calls")"
  in_root ivra-agent status | grep -qx 'enrolled: yes' || fail "status after install"
  local enrolled
  enrolled=$(enrollment)
  grep -q '^var/lib/Ivra/Agent/state/client.key 600 ' <<<"$enrolled" &&
    grep -q '^etc/systemd/system/ivra-agent.service 644 ' <<<"$enrolled" ||
    fail "the enrollment's files as seen: $enrolled"

  step "dpkg -i $(basename "$next") (upgrade, systemd's runtime folder present)"
  : >"$calls"
  mkdir -p "$root/run/systemd/system"
  in_root dpkg -i "/tmp/$(basename "$next")" >"$work/upgrade.log" 2>&1 ||
    { cat "$work/upgrade.log" >&2; fail "upgrade failed"; }
  rmdir "$root/run/systemd/system"
  [ "$(status_of)" = "install ok installed $DEB_TEST_NEXT_VERSION" ] || fail "status: $(status_of)"
  zcat "$root/usr/share/doc/ivra-agent/changelog.gz" | head -n1 | grep -qF "($DEB_TEST_NEXT_VERSION)" ||
    fail "the upgrade did not bring the new files"
  diff <(echo "$enrolled") <(enrollment) >&2 || fail "the upgrade changed the enrollment or the unit"
  [ "$(cat "$calls")" = "try-restart ivra-agent.service" ] ||
    fail "the upgrade's systemctl calls: $(cat "$calls")"

  step "dpkg -r ivra-agent"
  : >"$calls"
  in_root dpkg -r ivra-agent >"$work/remove.log" 2>&1 ||
    { cat "$work/remove.log" >&2; fail "remove failed"; }
  [ "$(status_of)" = "deinstall ok config-files $DEB_TEST_NEXT_VERSION" ] ||
    fail "status: $(status_of)"
  [ ! -e "$root/usr/sbin/ivra-agent" ] || fail "the binary is still there"
  [ ! -e "$root/usr/share/man/man8/ivra-agent.8.gz" ] || fail "the manual page is still there"
  [ ! -e "$unit" ] && [ ! -L "$wants" ] || fail "the service is still registered"
  [ ! -L "$textfile/ivra-agent.prom" ] || fail "the metrics link is still there"
  grep -qx 'stop ivra-agent.service' "$calls" && grep -qx 'disable ivra-agent.service' "$calls" ||
    fail "removal's systemctl calls: $(cat "$calls")"
  # The enrollment stays, file for file.
  diff <(grep -v ^etc/systemd <<<"$enrolled") <(enrollment) >&2 ||
    fail "the removal changed the data directory"

  step "dpkg -P ivra-agent"
  in_root dpkg -P ivra-agent >"$work/purge.log" 2>&1 ||
    { cat "$work/purge.log" >&2; fail "purge failed"; }
  [ -z "$(status_of)" ] || [ "$(status_of)" = "unknown ok not-installed " ] ||
    fail "status: $(status_of)"
  [ ! -e "$root/var/lib/Ivra" ] || fail "the data directory is still there"
  [ ! -e "$root/usr/share/doc/ivra-agent" ] || fail "the documentation is still there"
  echo "deb_test: package steps passed"
}

if [ "${1:-}" = --inside ]; then
  inside
  exit 0
fi

if [ "${IVRA_SKIP_PACKAGE:-0}" = 1 ]; then
  echo "deb_test: skipped (IVRA_SKIP_PACKAGE=1)"
  exit 0
fi
started=$SECONDS
bash scripts/deps.sh lintian man-db
. scripts/devserver-lib.sh

work=$(mktemp -d /tmp/ivra-deb-test.XXXXXX)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

step "build the package and a rebuild of it"
deb=$(IVRA_PACKAGE_DIR=$work/pkg bash scripts/package.sh --deb | tail -n1)
next=$(IVRA_PACKAGE_DIR=$work/pkg IVRA_DEB_VERSION_SUFFIX=+1 bash scripts/package.sh --deb |
  tail -n1)
cmake --build --preset default --target ivra-devserver >/dev/null
agent=build/default/src/cli/ivra-agent
version=$("$agent" version | awk '{print $2}')
[ "$(basename "$deb")" = "ivra-agent_${version}_$(dpkg --print-architecture).deb" ] ||
  fail "package name $(basename "$deb")"

step "contents, fields and manual page"
dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' >"$work/contents"
cat >"$work/contents.want" <<'EOF'
drwxr-xr-x root/root ./
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/sbin/
-rwxr-xr-x root/root ./usr/sbin/ivra-agent
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/ivra-agent/
-rw-r--r-- root/root ./usr/share/doc/ivra-agent/README.md
-rw-r--r-- root/root ./usr/share/doc/ivra-agent/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/ivra-agent/copyright
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man8/
-rw-r--r-- root/root ./usr/share/man/man8/ivra-agent.8.gz
EOF
diff -u "$work/contents.want" "$work/contents" || fail "the package's files"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libcurl4 libssl3 libzip4; do
  grep -qE "(^|, )$lib( |,|$)" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
[ "$(dpkg-deb -f "$deb" Recommends)" = restic ] || fail "Recommends"
dpkg-deb -x "$deb" "$work/unpacked"
if readelf -S "$work/unpacked/usr/sbin/ivra-agent" | grep -qE '\.symtab|\.debug_'; then
  fail "the binary is not stripped"
fi
# The manual page names every command of the dispatch table and every flag install knows.
zcat "$work/unpacked/usr/share/man/man8/ivra-agent.8.gz" | sed 's/\\-/-/g' >"$work/man.txt"
words=$("$agent" --help | sed -n 's/^  \([a-z][a-z-]*\).*/\1/p')
flags=$("$agent" install --help | sed -n 's/^  \(--[a-z][a-z-]*\).*/\1/p')
[ -n "$words" ] && [ -n "$flags" ] || fail "no command words or flags found"
for w in $words $flags --force; do
  grep -qF -- "$w" "$work/man.txt" || fail "the manual page does not mention $w"
done

step "lintian"
lint_status=0
lint=$(lintian --fail-on error,warning "$deb" 2>&1) || lint_status=$?
grep -v '^running with root privileges' <<<"$lint" || true
[ "$lint_status" = 0 ] || fail "lintian reports errors or warnings"

# The package steps need root and an overlay of / in a mount namespace of their own. A machine
# that allows neither still has the package built, looked through and linted above; the rest is
# skipped, saying why.
mkdir -p "$work/probe/upper" "$work/probe/work" "$work/probe/root"
if ! probe=$(unshare --mount --propagation private sh -c "mount -t overlay overlay -o \
  lowerdir=/,upperdir=$work/probe/upper,workdir=$work/probe/work $work/probe/root" 2>&1); then
  echo "deb_test: SKIPPED the install, enrollment, upgrade, remove and purge steps: they need root"
  echo "deb_test: and an overlay mount in a mount namespace, which this machine refuses: $probe"
  exit 0
fi

step "stand-in server"
head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/admin-password"
chmod 0600 "$work/admin-password"
start_devserver build/default/tools/devserver/ivra-devserver "$work" "$(cat "$work/admin-password")"
url=$(jq -r .url <<<"$ready")
# Read off the certificate as an administrator would: colons and capitals, as openssl prints it.
fingerprint=$(openssl x509 -in "$work/server/server.crt" -noout -fingerprint -sha256 | cut -d= -f2)
hex=$(tr -d : <<<"$fingerprint" | tr 'A-F' 'a-f')
[ "$hex" = "$(jq -r .fingerprint <<<"$ready")" ] || fail "the server shows another certificate"

# What the machine has of the package before; it must have the same afterwards.
host_state() {
  dpkg-query -W -f='${Status} ${Version}\n' ivra-agent 2>&1 || true
  ls -ld /usr/sbin/ivra-agent /var/lib/Ivra /etc/systemd/system/ivra-agent.service 2>&1 || true
}
before=$(host_state)

DEB_TEST_WORK=$work DEB_TEST_DEB=$deb DEB_TEST_NEXT=$next DEB_TEST_VERSION=$version \
  DEB_TEST_NEXT_VERSION=$version+1 DEB_TEST_URL=$url DEB_TEST_FINGERPRINT=$fingerprint \
  DEB_TEST_FINGERPRINT_HEX=$hex \
  unshare --mount --pid --fork --kill-child --mount-proc --propagation private \
    bash "$0" --inside

[ "$(host_state)" = "$before" ] || fail "the machine changed: $(host_state)"

step "the server: one enrollment, never told that the machine left"
control=$(jq -r .controlUrl <<<"$ready")
printf 'Authorization: Bearer %s\n' "$(cat "$(jq -r .controlTokenFile <<<"$ready")")" \
  >"$work/control-header"
chmod 0600 "$work/control-header"
ctl() { curl -sf -H @"$work/control-header" "$control$1"; }
[ "$(ctl '/events?kind=enroll' | jq '.events | length')" = 1 ] ||
  fail "enrollments: $(ctl '/events?kind=enroll')"
[ "$(ctl '/events?kind=leave' | jq '.events | length')" = 0 ] ||
  fail "the package deregistered the machine"

echo "deb_test: passed in $((SECONDS - started)) s"
