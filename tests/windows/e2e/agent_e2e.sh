#!/usr/bin/env bash
# The real ivra-agent.exe under Wine against the stand-in server on the loopback, used the way a
# Windows administrator uses it:
#   1. install enrolls (the fingerprint line, the files under %ProgramData%\Ivra\Agent) on a
#      machine without restic: it downloads the release archive through the web proxy, checks it
#      against SHA256SUMS, unpacks restic.exe into state\bin; then registers and starts the service;
#   2. the service runs under Wine's service control manager ("run" as a service: it could not
#      report running otherwise) and lists the drives;
#   3. the server orders a backup, whose snapshot Linux restic reads from the rclone-served
#      repository, and a restore, compared byte for byte;
#   4. a stop through the service control manager, while restic is reading, ends the agent and
#      restic; uninstall deregisters, deletes the service and the data folder; a second one succeeds.
# Before all that, install refuses a data folder made by another account (Wine shows every file
# as owned by the account running it, which is not the Administrators group).
# restic is the real restic.exe cross-built by scripts/windows-deps.sh, handed out the way the
# release host hands out restic_0.17.3_windows_amd64.zip.
#
#   agent_e2e.sh AGENT_EXE RESTIC_EXE TESTS_EXE DEVSERVER
# TESTS_EXE is ivra_windows_tests.exe (its add-root-ca role trusts the release host's test CA);
# DEVSERVER the Linux ivra-devserver. WINEPREFIX and the Wine variables come from the caller
# (scripts/windows-test.sh). Ends non-zero, with the logs, on the first failure.
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: $0 AGENT_EXE RESTIC_EXE TESTS_EXE DEVSERVER" >&2; exit 2; }
agent_src=$1 restic_exe=$2 tests_exe=$3 devserver=$4
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
. "$root/scripts/devserver-lib.sh"
: "${WINEPREFIX:?set WINEPREFIX (scripts/windows-test.sh does)}"
drive_c=$WINEPREFIX/drive_c

# Where the administrator put the agent, what it backs up, and its data folder.
install_dir="$drive_c/Program Files/Ivra Agent"
agent_win='C:\Program Files\Ivra Agent\ivra-agent.exe'
fixture=$drive_c/ivra-e2e
data=$drive_c/ProgramData/Ivra/Agent
release_path=/restic/restic/releases/download/v0.17.3

work=$(mktemp -d "${TMPDIR:-/tmp}/ivra-wine-e2e.XXXXXX")
server_pid="" host_pid=""

say() { echo "--- $*"; }
logs() {
  local f
  for f in "$data/agent.log" "$work/server.log" "$work/release.log"; do
    [ -s "$f" ] || continue
    echo "=== $f (last 40 lines)" >&2
    tail -40 "$f" | tr -d '\r' >&2
  done
}
fail() {
  echo "wine e2e: FAILED: $*" >&2
  logs
  exit 1
}
sc_state() {  # the service's state word (RUNNING, STOPPED, ...), or "absent"
  local out
  out=$(wine sc query ivra-agent 2>/dev/null | tr -d '\r') || true
  sed -n 's/^ *STATE *: *[0-9]* *//p' <<<"$out" | grep . || echo absent
}
wait_until() {  # a bounded wait for a condition (a command), in tenths of a second
  local tenths=$1
  shift
  for _ in $(seq "$tenths"); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}
# Live processes whose command line matches an extended regular expression: Wine shows a Windows
# program's command line as the process's own ("C:\...\restic.exe backup ..."). Each pattern
# escapes its dot, so that the grep's own command line does not match it.
wine_procs() { ps -eo stat=,pid=,args= | grep -v '^Z' | grep -E -- "$1" || true; }
no_procs() { [ -z "$(wine_procs "$1")" ]; }
has_procs() { [ -n "$(wine_procs "$1")" ]; }
state_is() { [ "$(sc_state)" = "$1" ]; }
cleanup() {
  local rc=$?
  if [ "$(sc_state)" != absent ]; then
    wine sc stop ivra-agent >/dev/null 2>&1 || true
    wait_until 300 state_is STOPPED || true
    wine sc delete ivra-agent >/dev/null 2>&1 || true
  fi
  [ -z "$server_pid" ] || { kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; } || true
  [ -z "$host_pid" ] || { kill "$host_pid" 2>/dev/null; wait "$host_pid" 2>/dev/null; } || true
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$work" "$fixture" "$install_dir" "$drive_c/ProgramData/Ivra" "$drive_c/users/Public/Ivra"
  exit $rc
}
trap cleanup EXIT

for tool in jq curl openssl python3 zip restic rclone cmp; do
  command -v "$tool" >/dev/null || fail "$tool is missing"
done

# A wineserver ends a few seconds after its last ordinary program, taking the services with it:
# one that stays (-p) keeps the agent's service running between the commands below, as Windows
# does. The run's last step (or scripts/windows-test.sh) ends it.
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
wineserver -p >/dev/null 2>&1  # its leak report at the end is of no interest

# A run that failed half-way may have left its service and data behind.
if [ "$(sc_state)" != absent ]; then
  wine sc stop ivra-agent >/dev/null 2>&1 || true
  wait_until 300 state_is STOPPED || true
  wine sc delete ivra-agent >/dev/null 2>&1 || true
fi
rm -rf "$fixture" "$drive_c/ProgramData/Ivra" "$install_dir"
# Wine 8 starts services with ProgramData set to C:\users\Public (its registry and its console
# programs say C:\ProgramData, as Windows does for both): a link makes the service find the data
# folder that install wrote, as it would on Windows.
rm -rf "$drive_c/users/Public/Ivra"
ln -s ../../ProgramData/Ivra "$drive_c/users/Public/Ivra"

say "the release host: a test CA trusted by the Wine prefix (once), a certificate for github.com"
pki=$WINEPREFIX/ivra-e2e-pki
if [ ! -f "$pki/trusted" ]; then
  rm -rf "$pki"
  mkdir -p "$pki"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 \
    -subj "/CN=Ivra Wine e2e release CA" -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=github.com" \
    -keyout "$pki/host.key" -out "$pki/host.csr" 2>/dev/null
  printf 'subjectAltName=DNS:github.com\nextendedKeyUsage=serverAuth\n' >"$pki/ext"
  openssl x509 -req -in "$pki/host.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial \
    -days 3650 -extfile "$pki/ext" -out "$pki/host.crt" 2>/dev/null
  cat "$pki/host.crt" "$pki/host.key" >"$pki/host.pem"
  # The machine's root store, where an administrator puts a CA the machine is to trust.
  wine "$tests_exe" add-root-ca "$(winepath -w "$pki/ca.pem")" </dev/null | tr -d '\r' ||
    fail "the test CA could not be added to the root store"
  touch "$pki/trusted"
fi
releases=$work/releases$release_path
mkdir -p "$releases" "$work/zip"
cp "$restic_exe" "$work/zip/restic_0.17.3_windows_amd64.exe"
(cd "$work/zip" && zip -q -9 "$releases/restic_0.17.3_windows_amd64.zip" restic_0.17.3_windows_amd64.exe)
(
  cd "$releases"
  sha256sum restic_0.17.3_windows_amd64.zip
  # Another asset of the list, as in the real one.
  echo "$(printf 'linux asset' | sha256sum | cut -d' ' -f1)  restic_0.17.3_linux_amd64.bz2"
) >"$releases/SHA256SUMS"
python3 "$here/release_host.py" --root "$work/releases" --cert "$pki/host.pem" \
  --host github.com --log "$work/release.log" >"$work/release.out" 2>>"$work/release.log" &
host_pid=$!
wait_until 300 test -s "$work/release.out" || fail "the release host did not start"
proxy_port=$(jq -r .port <"$work/release.out")

say "the stand-in server"
admin_password=wine-e2e-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
start_devserver "$devserver" "$work" "$admin_password" || fail "the dev server did not start"
url=$(jq -r .url <<<"$ready")
fingerprint=$(jq -r .fingerprint <<<"$ready")
control=$(jq -r .controlUrl <<<"$ready")
token=$(cat "$(jq -r .controlTokenFile <<<"$ready")")
ctl() { curl -sf -H "Authorization: Bearer $token" "$@"; }

# Queues a command and waits for the agent's report; prints the report.
order() {
  local id c
  id=$(ctl "$control/clients/current/commands" -d "$1" | jq -r .id) || fail "queueing $1"
  for _ in $(seq 3000); do
    c=$(ctl "$control/commands/$id")
    if [ "$(jq -r .state <<<"$c")" = reported ]; then
      jq -c '.results[0].report' <<<"$c"
      return 0
    fi
    sleep 0.1
  done
  fail "the agent did not report $1"
}

say "files to back up"
mkdir -p "$fixture/sample/docs/deep" "$fixture/sample/Fotos mit Leerzeichen" "$fixture/big"
echo "hello from Wine" >"$fixture/sample/docs/readme.txt"
printf 'line %d\r\n' $(seq 2000) >"$fixture/sample/docs/deep/lines.txt"
head -c 3M /dev/urandom >"$fixture/sample/Fotos mit Leerzeichen/random.bin"
printf 'Grüße' >"$fixture/sample/docs/grüße.txt"
: >"$fixture/sample/docs/empty"
# Sparse, so it takes no room but keeps restic reading until the service is stopped.
truncate -s 256G "$fixture/big/huge.img"
mkdir -p "$install_dir"
cp "$agent_src" "$install_dir/ivra-agent.exe"

say "install refuses a data folder that another account made before it"
mkdir -p "$drive_c/ProgramData/Ivra/Agent"
echo '{"resticPath":"C:\\planted\\restic.exe"}' >"$drive_c/ProgramData/Ivra/Agent/agent.json"
if planted_out=$(cd "$drive_c" && wine "$agent_win" install --server "$url" --yes --username admin \
  --password "$admin_password" --paths 'C:\ivra-e2e\sample' --no-service </dev/null 2>&1 | tr -d '\r'); then
  fail "install used a planted data folder: $planted_out"
fi
grep -qF 'error: C:\ProgramData\Ivra is owned by ' <<<"$planted_out" || fail "install: $planted_out"
[ "$(ls "$drive_c/ProgramData/Ivra/Agent")" = agent.json ] || fail "install wrote into the planted folder"
[ "$(sc_state)" = absent ] || fail "install registered the service all the same"
[ "$(ctl "$control/clients" | jq '.clients | length')" = 0 ] ||
  fail "install enrolled this machine before it refused the data folder"
rm -rf "$drive_c/ProgramData/Ivra"

say "install: enrollment, restic downloaded through the proxy, the service"
install_out=$(
  cd "$drive_c" &&
    https_proxy=http://127.0.0.1:$proxy_port no_proxy=127.0.0.1,localhost \
      wine "$agent_win" install --server "$url" --yes --username admin \
      --password "$admin_password" --paths 'C:\ivra-e2e\sample' </dev/null 2>&1 | tr -d '\r'
) || fail "install: $install_out"
echo "$install_out" | sed 's/^/  /'
grep -qxF "TLS certificate fingerprint (SHA-256): $fingerprint" <<<"$install_out" ||
  fail "install did not show the server's fingerprint $fingerprint"
grep -q "Agent installed and started" <<<"$install_out" || fail "install did not start the service"
for f in agent.json state/client.key state/client.crt state/client.pem state/ivra-mtls-ca.crt; do
  [ -s "$data/$f" ] || fail "install left no $f in the data folder"
done
client_id=$(jq -r .id <<<"$(ctl "$control/clients/current")")
openssl x509 -in "$data/state/client.crt" -noout -subject | grep -q "CN *= *$client_id" ||
  fail "client.crt is not the certificate issued to $client_id"
for asset in SHA256SUMS restic_0.17.3_windows_amd64.zip; do
  grep -qxF "github.com GET $release_path/$asset 200" "$work/release.log" ||
    fail "install did not fetch $asset from the release host"
done
cmp "$data/state/bin/restic.exe" "$restic_exe" || fail "state\\bin\\restic.exe is not the released restic.exe"
[ "$(jq -r .resticPath "$data/agent.json")" = 'C:\ProgramData\Ivra\Agent\state\bin\restic.exe' ] ||
  fail "agent.json names another restic: $(jq -r .resticPath "$data/agent.json")"

say "the service under Wine's service control manager"
running_or_stopped() { case $(sc_state) in RUNNING | STOPPED) return 0 ;; esac; return 1; }
wait_until 600 running_or_stopped && state_is RUNNING || fail "the service is $(sc_state), not running"
has_procs 'Ivra Agent\\ivra-agent\.exe"? run$' ||
  fail "no agent process started by the service manager"
drives=$(order '{"command":"listdir","params":{"path":""}}')
jq -e '.status == "done" and (.result.dirs | index("C:\\")) and (.result.dirs | index("Z:\\"))' \
  <<<"$drives" >/dev/null || fail "listdir of the drives: $drives"

say "a backup ordered by the server"
ran=$(order '{"command":"run-now","params":{"cycle":"day"}}')
jq -e '.status == "done"' <<<"$ran" >/dev/null || fail "run-now: $ran"
client=$(ctl "$control/clients/current")
export RESTIC_PASSWORD
RESTIC_PASSWORD=$(jq -r .repoPassword <<<"$client")
repo="rest:$(jq -r .writeBaseUrl <<<"$client")/st1/main"
linux_restic() {
  restic -r "$repo" --cacert "$data/state/ivra-mtls-ca.crt" \
    --tls-client-cert "$data/state/client.pem" --no-cache "$@"
}
snapshots=$(linux_restic snapshots --json) || fail "Linux restic cannot read the repository"
jq -e 'length == 1 and (.[0].paths == ["C:\\ivra-e2e\\sample"] or .[0].paths == ["/C/ivra-e2e/sample"])' \
  <<<"$snapshots" >/dev/null || fail "the repository holds $snapshots"
echo "  snapshot $(jq -r '.[0].short_id + " of " + (.[0].paths | join(","))' <<<"$snapshots")"
listing=$(linux_restic ls latest) || fail "Linux restic cannot list the snapshot"
grep -q '/Fotos mit Leerzeichen/random.bin$' <<<"$listing" || fail "the snapshot lacks random.bin: $listing"

say "a restore ordered by the server, compared byte for byte"
back=$(order '{"command":"restore","params":{"storageId":"st1","repoName":"main","snapshot":"latest","target":"C:\\ivra-e2e\\restored"}}')
jq -e '.status == "done"' <<<"$back" >/dev/null || fail "restore: $back"
restored=$fixture/restored/C/ivra-e2e/sample
[ -d "$restored" ] || fail "nothing restored under $restored: $(cd "$fixture/restored" && find . | head)"
diff -r "$fixture/sample" "$restored" || fail "the restored tree differs from the original"

say "a stop through the service control manager while restic reads"
ctl "$control/clients/current/schedule" -d '{"backupPaths":["C:\\ivra-e2e\\big"]}' >/dev/null
ctl "$control/clients/current/commands" -d '{"command":"run-now","params":{"cycle":"week"}}' >/dev/null
wait_until 1200 has_procs 'state\\bin\\restic\.exe.* backup( |$)' || fail "restic did not start the second backup"
wine sc stop ivra-agent </dev/null >/dev/null 2>&1 || fail "sc stop failed"
wait_until 600 state_is STOPPED || fail "the service is $(sc_state) after the stop"
wait_until 300 no_procs 'Ivra Agent\\ivra-agent\.exe' ||
  fail "the agent outlived the stop: $(wine_procs 'Ivra Agent\\ivra-agent\.exe')"
no_procs 'state\\bin\\restic\.exe' ||
  fail "restic outlived the agent's stop: $(wine_procs 'state\\bin\\restic\.exe')"

say "uninstall, twice"
uninstall_out=$(wine "$agent_win" uninstall </dev/null 2>&1 | tr -d '\r') ||
  fail "uninstall: $uninstall_out"
echo "$uninstall_out" | sed 's/^/  /'
[ "$(sc_state)" = absent ] || fail "the service is still registered ($(sc_state))"
[ ! -e "$data" ] || fail "the data folder is still there: $(find "$data" | head)"
ctl "$control/events?kind=leave" | jq -e --arg id "$client_id" '.events | map(select(.clientId == $id)) | length == 1' \
  >/dev/null || fail "the server saw no leave: $(ctl "$control/events?kind=leave")"
again=$(wine "$agent_win" uninstall </dev/null 2>&1 | tr -d '\r') || fail "second uninstall: $again"
echo "wine e2e: passed"
