#!/usr/bin/env bash
# The Windows installer (packaging/windows) under Wine, driven as a fleet administrator drives it,
# against the stand-in server on the loopback:
#   1. a silent install with SERVER, FINGERPRINT (with colons, in capitals), ADMINUSER and a
#      PASSWORDFILE in a folder with blanks enrolls the machine and starts the service: the agent
#      under Program Files\Ivra\Agent, the data folder, the service running, the client on the
#      server; the installer's log holds the agent's own lines and the password file's path, never
#      the password;
#   2. an upgrade keeps the enrollment and runs the service again. Wine's RemoveExistingProducts
#      removes the older package without UPGRADINGPRODUCTCODE (Windows sets it), which would take
#      the enrollment with it; so the two halves run as Windows runs them, each in a session of
#      its own: the removal of the old package told the upgrading product's code, then the new
#      package told the old one;
#   3. a silent uninstall deregisters and leaves nothing: no folder under Program Files, no
#      service, no data folder, no registered product;
#   4. on a second machine (a fresh Wine prefix): the package without properties is refused, and
#      so is one over the data folder of an agent it did not install, or into an Ivra folder
#      another account made (each left as it was); a wrong fingerprint fails the installation,
#      with the agent's reason in the log, before the server sees any enrollment, and is not
#      undone (install's status 1: nothing of it here); a right one whose install fails after
#      the server enrolled the machine (restic cannot be fetched, status 3) is undone. Each leaves nothing behind,
#      and msiexec ends with an error.
#
#   installer_e2e.sh AGENT_EXE RESTIC_EXE TESTS_EXE DEVSERVER
# as agent_e2e.sh; the packages are built here with packaging/windows/build-msi.sh. The second
# machine is a copy of a prefix made once beside WINEPREFIX ("$WINEPREFIX-fresh") and never run
# in, so that it need not boot each time. Ends non-zero, with the logs, on the first failure.
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: $0 AGENT_EXE RESTIC_EXE TESTS_EXE DEVSERVER" >&2; exit 2; }
agent_exe=$1 restic_exe=$2 tests_exe=$3 devserver=$4
: "${WINEPREFIX:?set WINEPREFIX (scripts/windows-test.sh does)}"
root=$(cd "$(dirname "$0")/../../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/ivra-wine-installer.XXXXXX")
e2e_name="installer e2e"
. "$root/tests/windows/e2e/wine-e2e-lib.sh"

first=$WINEPREFIX
second=$WINEPREFIX-second
fresh=$WINEPREFIX-fresh
install_dir=Program\ Files/Ivra
data_dir=ProgramData/Ivra/Agent
e2e_logs=("$work/msiexec.log" "${e2e_logs[@]}")

# Products named Ivra Agent in the current prefix's list of installed programs.
installed_products() {
  local key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' code
  for code in $(wine reg query "$key" 2>/dev/null | tr -d '\r' | grep -o '{[-0-9A-F]*}$'); do
    wine reg query "$key\\$code" /v DisplayName 2>/dev/null | tr -d '\r' | grep 'Ivra Agent$' >/dev/null &&
      echo "$code"
  done
  return 0
}
# Removes what an earlier run may have left in the current prefix.
reset_machine() {
  local code
  for code in $(installed_products); do wine msiexec /x "$code" /qn >/dev/null 2>&1 || true; done
  remove_service
  rm -rf "$WINEPREFIX/drive_c/$install_dir" "$WINEPREFIX/drive_c/ProgramData/Ivra" \
    "$WINEPREFIX/drive_c/users/Public/Ivra" "$WINEPREFIX/drive_c/ivra installer"
}
cleanup() {
  local rc=$?
  if [ -d "$second" ]; then
    WINEPREFIX=$second stop_wineserver
    rm -rf "$second"
  fi
  export WINEPREFIX=$first
  reset_machine
  cleanup_e2e_servers
  stop_wineserver
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT

for tool in jq curl openssl python3 zip wixl msibuild msiinfo; do
  command -v "$tool" >/dev/null || fail "$tool is missing"
done

# msiexec /i|/x PACKAGE PROPERTIES...: the installer, silent, logging to $work/msiexec.log.
msiexec() {
  local action=$1 package
  package=$(winepath -w "$2")
  shift 2
  rm -f "$work/msiexec.log"
  wine msiexec "$action" "$package" /qn /l*v "$(winepath -w "$work/msiexec.log")" "$@" </dev/null 2>&1 |
    tr -d '\r'
  return "${PIPESTATUS[0]}"
}
msi_log() { tr -d '\r' <"$work/msiexec.log"; }
# Whether the log holds a text; grep reads it all (with -q it could end the pipe early, and
# pipefail would count that as a failure).
log_has() { msi_log | grep -aF -- "$1" >/dev/null; }
agent_lines() { msi_log | grep -a '^ivra-agent: ' || true; }
product_code() { msiinfo export "$1" Property | tr -d '\r' | awk -F'\t' '$1 == "ProductCode" { print $2 }'; }
events() { ctl "$control/events?kind=$1" | jq -c --arg id "${2:-}" '[.events[] | select($id == "" or .clientId == $id)]'; }
# Nothing of the agent on the current machine: no files, no service, no data, no product.
left_nothing() {
  local drive_c=$WINEPREFIX/drive_c
  [ ! -e "$drive_c/$install_dir" ] || fail "$1: Program Files\\Ivra is left: $(cd "$drive_c" && find "$install_dir")"
  [ "$(sc_state)" = absent ] || fail "$1: the service is left ($(sc_state))"
  [ ! -e "$drive_c/$data_dir" ] || fail "$1: the data folder is left: $(cd "$drive_c" && find "$data_dir")"
  [ -z "$(installed_products)" ] || fail "$1: the product is still registered: $(installed_products)"
}

say "the packages (packaging/windows/build-msi.sh): this version and a later one"
IVRA_MSI_AGENT_EXE=$agent_exe bash "$root/packaging/windows/build-msi.sh" "$work/msi" >/dev/null
msi=$(echo "$work"/msi/ivra-agent-*-x64.msi)
version=$(basename "$msi" | sed 's/^ivra-agent-\(.*\)-x64\.msi$/\1/')
later=${version%.*}.$((${version##*.} + 1))
IVRA_MSI_AGENT_EXE=$agent_exe IVRA_MSI_VERSION=$later \
  bash "$root/packaging/windows/build-msi.sh" "$work/msi-later" >/dev/null
msi_later=$work/msi-later/ivra-agent-$later-x64.msi
echo "  $(basename "$msi") $(du -k "$msi" | cut -f1) KiB, $(basename "$msi_later")"

say "the first machine ($first), the release host and the stand-in server"
export WINEPREFIX=$first
drive_c=$first/drive_c
start_persistent_wineserver
reset_machine
link_service_data_folder
start_release_host "$restic_exe" "$tests_exe"
start_stand_in "$devserver"
# The administrator's password, in a file only its path is given of.
mkdir -p "$drive_c/ivra installer"
printf '%s\r\n' "$admin_password" >"$drive_c/ivra installer/admin password.txt"
password_file='C:\ivra installer\admin password.txt'
# The fingerprint as a certificate viewer shows it.
fingerprint_shown=$(tr 'a-f' 'A-F' <<<"$fingerprint" | sed 's/../&:/g; s/:$//')

say "1. silent install: enrollment and the service"
out=$(https_proxy=http://127.0.0.1:$proxy_port no_proxy=127.0.0.1,localhost \
  msiexec /i "$msi" "SERVER=$url" "FINGERPRINT=$fingerprint_shown" ADMINUSER=admin \
  "PASSWORDFILE=$password_file" 'PATHS=C:\ivra-e2e\,C:\Users\' PREVENTSLEEP=no ONBATTERY=run \
  MAXDEFERHOURS=6 UPLOADLIMIT=2048 HOOKTIMEOUT=45) ||
  fail "msiexec /i ended with $?: $out"
[ -f "$drive_c/$install_dir/Agent/ivra-agent.exe" ] || fail "no Program Files\\Ivra\\Agent\\ivra-agent.exe"
shown=$(wine "C:\\Program Files\\Ivra\\Agent\\ivra-agent.exe" version </dev/null 2>&1 | tr -d '\r') ||
  fail "the installed agent does not run: $shown"
echo "  installed: $shown"
for f in agent.json state/client.key state/client.crt state/client.pem state/ivra-mtls-ca.crt state/bin/restic.exe; do
  [ -s "$drive_c/$data_dir/$f" ] || fail "the data folder lacks $f"
done
client_id=$(jq -r .clientId "$drive_c/$data_dir/agent.json")
[ "$(jq -r .serverUrl "$drive_c/$data_dir/agent.json")" = "$url" ] || fail "agent.json names another server"
# Backslashes that end a value reach the agent as they were typed, not as an escaped quote.
paths=$(jq -c .backupPaths "$drive_c/$data_dir/agent.json")
[ "$paths" = '["C:\\ivra-e2e\\","C:\\Users\\"]' ] || fail "PATHS arrived as $paths"
# The policy's properties reach agent.json; ONMETERED, not given, keeps its default.
policy=$(jq -c .policy "$drive_c/$data_dir/agent.json")
[ "$policy" = '{"preventSleep":false,"onBattery":"run","onMetered":"defer","maxDeferHours":6,"uploadLimitKiB":2048,"hookTimeoutMinutes":45}' ] ||
  fail "the policy arrived as $policy"
ctl "$control/clients" | jq -e --arg id "$client_id" '.clients | map(.id) | index($id)' >/dev/null ||
  fail "the server does not list client $client_id"
wait_until 600 running_or_stopped && state_is RUNNING || fail "the service is $(sc_state), not running"
has_procs 'Ivra\\Agent\\ivra-agent\.exe"? run$' || fail "no agent process started by the service manager"
log_has "ivra-agent: Enrolled as client $client_id" || fail "the log lacks the agent's lines: $(agent_lines)"
log_has "--password-file=$password_file" || fail "the log lacks the password file's path"
! grep -aqF "$admin_password" "$work/msiexec.log" || fail "the password is in the installer's log"
[ "$(installed_products | wc -l)" = 1 ] || fail "installed products: $(installed_products)"

say "2. upgrade to $later, as Windows runs it: the enrollment stays, the service runs again"
out=$(msiexec /x "$msi" "UPGRADINGPRODUCTCODE=$(product_code "$msi_later")") ||
  fail "removing the old package for the upgrade ended with $?: $out"
[ -s "$drive_c/$data_dir/agent.json" ] || fail "the upgrade's removal took the data folder"
wait_until 300 state_is STOPPED || fail "the old package's removal left the service $(sc_state)"
out=$(msiexec /i "$msi_later" "WIX_UPGRADE_DETECTED=$(product_code "$msi")") ||
  fail "msiexec /i of $later ended with $?: $out"
[ "$(jq -r .clientId "$drive_c/$data_dir/agent.json")" = "$client_id" ] || fail "the upgrade enrolled again"
wait_until 600 running_or_stopped && state_is RUNNING || fail "the service is $(sc_state) after the upgrade"
[ "$(events leave "$client_id")" = "[]" ] || fail "the upgrade deregistered: $(events leave "$client_id")"
[ "$(events enroll | jq length)" = 1 ] || fail "enrollments: $(events enroll)"

say "3. silent uninstall"
out=$(msiexec /x "$msi_later") || fail "msiexec /x ended with $?: $out"
left_nothing "uninstall"
[ "$(events leave "$client_id" | jq length)" = 1 ] || fail "the server saw no leave of $client_id"
no_procs 'Ivra\\Agent\\ivra-agent\.exe' || fail "the agent outlived the uninstall"

say "4. a second machine ($second, a copy of $fresh)"
if [ ! -f "$fresh/system.reg" ]; then
  rm -rf "$fresh"
  WINEPREFIX=$fresh wineboot -i >/dev/null 2>&1
  WINEPREFIX=$fresh wineserver -w
fi
# Wine's own files are shared with the template (never written in place); the rest is copied.
rm -rf "$second"
mkdir -p "$second/drive_c"
(cd "$fresh" && find . -maxdepth 1 -mindepth 1 ! -name drive_c -exec cp -a {} "$second/" \;)
(cd "$fresh/drive_c" && find . -maxdepth 1 -mindepth 1 ! -name windows -exec cp -a {} "$second/drive_c/" \;)
cp -al "$fresh/drive_c/windows" "$second/drive_c/windows"
export WINEPREFIX=$second
drive_c=$second/drive_c
mkdir -p "$drive_c/ivra installer"
printf '%s\n' "$admin_password" >"$drive_c/ivra installer/admin password.txt"
enrollments=$(events enroll | jq length)

say "4a. no properties: refused before the agent runs"
if out=$(msiexec /i "$msi"); then fail "the package installed without SERVER: $out"; fi
! log_has "ivra-agent: " || fail "the agent ran without properties: $(agent_lines)"
left_nothing "without properties"

say "4b. a data folder of an agent it did not install: refused, the folder untouched"
mkdir -p "$drive_c/$data_dir"
echo '{"clientId":"earlier"}' >"$drive_c/$data_dir/agent.json"
if out=$(msiexec /i "$msi" "SERVER=$url" "FINGERPRINT=$fingerprint" ADMINUSER=admin "PASSWORDFILE=$password_file"); then
  fail "the package installed over an earlier agent's data folder: $out"
fi
! log_has "ivra-agent: " || fail "the agent ran over an earlier agent's data folder: $(agent_lines)"
[ "$(cat "$drive_c/$data_dir/agent.json")" = '{"clientId":"earlier"}' ] || fail "the earlier agent.json was changed"
rm -rf "$drive_c/ProgramData/Ivra"
left_nothing "an earlier data folder"

say "4b'. an Ivra folder another account made (no Agent in it yet): refused, the folder untouched"
# Its owner could make Ivra\Agent in it between the check and the undoing of a failed install.
mkdir -p "$drive_c/ProgramData/Ivra"
echo theirs >"$drive_c/ProgramData/Ivra/theirs.txt"
if out=$(msiexec /i "$msi" "SERVER=$url" "FINGERPRINT=$fingerprint" ADMINUSER=admin "PASSWORDFILE=$password_file"); then
  fail "the package installed into another account's Ivra folder: $out"
fi
! log_has "ivra-agent: " || fail "the agent ran in another account's Ivra folder: $(agent_lines)"
[ "$(cat "$drive_c/ProgramData/Ivra/theirs.txt")" = theirs ] || fail "the Ivra folder was changed"
rm -rf "$drive_c/ProgramData/Ivra"
left_nothing "another account's Ivra folder"

say "4c. a wrong fingerprint: fails, nothing left, nothing enrolled"
wrong=$(printf '%s' "$fingerprint" | tr '0-9a-f' '1-9a-f0')
if out=$(msiexec /i "$msi" "SERVER=$url" "FINGERPRINT=$wrong" ADMINUSER=admin "PASSWORDFILE=$password_file"); then
  fail "the installation succeeded with a wrong fingerprint: $out"
fi
log_has "ivra-agent: error: the server's certificate fingerprint $fingerprint is not the one given with --fingerprint ($wrong)" ||
  fail "the log lacks the agent's reason for the wrong fingerprint: $(agent_lines)"
# install ended with status 1, before it prepared anything here: no uninstall runs.
log_has "ivra-agent: install failed before it prepared the data folder; nothing to undo" ||
  fail "the enrollment action did not tell the early failure apart: $(agent_lines)"
# (Wine runs the rollback action too, though Windows runs it only for a failure after it in the
# script, and only once the file is removed, so the agent cannot start then.)
! log_has "undoing what it did" || fail "uninstall ran after a failure before the data folder: $(agent_lines)"
left_nothing "wrong fingerprint"
[ "$(events enroll | jq length)" = "$enrollments" ] || fail "the server saw an enrollment: $(events enroll)"
[ "$(events enroll-refused)" = "[]" ] || fail "credentials reached the server: $(events enroll-refused)"

say "4d. install fails after the enrollment (no restic to be had): undone"
closed_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
if out=$(https_proxy=http://127.0.0.1:$closed_port no_proxy=127.0.0.1,localhost \
  msiexec /i "$msi" "SERVER=$url" "FINGERPRINT=$fingerprint" ADMINUSER=admin "PASSWORDFILE=$password_file"); then
  fail "the installation succeeded without restic: $out"
fi
log_has "ivra-agent: error: no compatible restic and download failed" ||
  fail "the log lacks the agent's reason for the missing restic: $(agent_lines)"
log_has "ivra-agent: install failed after preparing the data folder; undoing what it did" ||
  fail "install's status 3 did not lead to the undoing: $(agent_lines)"
left_nothing "failure after enrollment"
# The server did enroll it; it keeps that client, since install writes agent.json, which
# deregistration needs, only once restic is there.
[ "$(events enroll | jq length)" = $((enrollments + 1)) ] || fail "the server saw no enrollment of the second machine"

echo "installer e2e: passed"
