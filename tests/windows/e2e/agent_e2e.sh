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
: "${WINEPREFIX:?set WINEPREFIX (scripts/windows-test.sh does)}"
work=$(mktemp -d "${TMPDIR:-/tmp}/ivra-wine-e2e.XXXXXX")
e2e_name="wine e2e"
. "$(cd "$(dirname "$0")" && pwd)/wine-e2e-lib.sh"

# Where the administrator put the agent, what it backs up, and its data folder.
install_dir="$drive_c/Program Files/Ivra Agent"
agent_win='C:\Program Files\Ivra Agent\ivra-agent.exe'
fixture=$drive_c/ivra-e2e
data=$drive_c/ProgramData/Ivra/Agent
e2e_logs=("$data/agent.log" "${e2e_logs[@]}")

cleanup() {
  local rc=$?
  remove_service
  cleanup_e2e_servers
  stop_wineserver
  rm -rf "$work" "$fixture" "$install_dir" "$drive_c/ProgramData/Ivra" "$drive_c/users/Public/Ivra"
  exit $rc
}
trap cleanup EXIT

for tool in jq curl openssl python3 zip restic rclone cmp; do
  command -v "$tool" >/dev/null || fail "$tool is missing"
done

start_persistent_wineserver
# A run that failed half-way may have left its service and data behind.
remove_service
rm -rf "$fixture" "$drive_c/ProgramData/Ivra" "$install_dir"
link_service_data_folder

say "the release host: a test CA trusted by the Wine prefix (once), a certificate for github.com"
start_release_host "$restic_exe" "$tests_exe"

say "the stand-in server"
start_stand_in "$devserver"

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
planted_status=0
planted_out=$(cd "$drive_c" && wine "$agent_win" install --server "$url" --yes --username admin \
  --password "$admin_password" --paths 'C:\ivra-e2e\sample' --no-service </dev/null 2>&1 | tr -d '\r') ||
  planted_status=$?
[ "$planted_status" != 0 ] || fail "install used a planted data folder: $planted_out"
# 1, not 3: refused before install prepared anything here, so an installer must not undo it.
[ "$planted_status" = 1 ] || fail "install over a planted data folder ended with $planted_status: $planted_out"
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
wait_until 600 running_or_stopped && state_is RUNNING || fail "the service is $(sc_state), not running"
has_procs 'Ivra Agent\\ivra-agent\.exe"? run$' ||
  fail "no agent process started by the service manager"
drives=$(order '{"command":"listdir","params":{"path":""}}')
jq -e '.status == "done" and (.result.dirs | index("C:\\")) and (.result.dirs | index("Z:\\"))' \
  <<<"$drives" >/dev/null || fail "listdir of the drives: $drives"

say "a backup ordered by the server"
ran=$(order '{"command":"run-now","params":{"cycle":"day"}}')
jq -e '.status == "done"' <<<"$ran" >/dev/null || fail "run-now: $ran"
# The service asked restic.exe at its start whether it can read file system snapshots; the
# Debian build cannot, so the log says why and the backup above read the live files.
grep -qF 'restic cannot make file system snapshots (VSS snapshots are only supported on windows): backups and estimates read the live files' \
  "$data/agent.log" || fail "agent.log does not say why backups read the live files: $(tail -5 "$data/agent.log")"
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
