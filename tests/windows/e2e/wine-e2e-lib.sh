# Sourced by the end-to-end tests under Wine (agent_e2e.sh, installer_e2e.sh): the service's
# state, bounded waits, the Wine processes, the wineserver that keeps services alive, and the two
# servers the agent talks to (the stand-in server and the restic release host behind a proxy).
#
# The sourcing script sets WINEPREFIX (and the Wine variables; scripts/windows-test.sh does),
# `work` (its temporary folder) and `e2e_name` (a word for its messages), and may add files to
# e2e_logs, whose last lines fail() shows. cleanup_e2e_servers ends the servers started here.

drive_c=$WINEPREFIX/drive_c
e2e_lib_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$e2e_lib_dir/../../../scripts/devserver-lib.sh"
e2e_logs=("$work/server.log" "$work/release.log")
server_pid="" host_pid=""

say() { echo "--- $*"; }
logs() {
  local f
  for f in "${e2e_logs[@]}"; do
    [ -s "$f" ] || continue
    echo "=== $f (last 40 lines)" >&2
    tail -40 "$f" | tr -d '\r' >&2
  done
}
fail() {
  echo "$e2e_name: FAILED: $*" >&2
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
running_or_stopped() { case $(sc_state) in RUNNING | STOPPED) return 0 ;; esac; return 1; }

# Stops and deletes the ivra-agent service of the prefix, if there is one.
remove_service() {
  [ "$(sc_state)" != absent ] || return 0
  wine sc stop ivra-agent >/dev/null 2>&1 || true
  wait_until 300 state_is STOPPED || true
  wine sc delete ivra-agent >/dev/null 2>&1 || true
}

# A wineserver ends a few seconds after its last ordinary program, taking the services with it:
# one that stays (-p) keeps the agent's service running between the test's commands, as Windows
# does. The test's cleanup (or scripts/windows-test.sh) ends it.
start_persistent_wineserver() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  wineserver -p >/dev/null 2>&1  # its leak report at the end is of no interest
}
stop_wineserver() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
}

# Wine 8 starts services with ProgramData set to C:\users\Public (its registry and its console
# programs say C:\ProgramData, as Windows does for both): a link makes the service find the data
# folder that install wrote, as it would on Windows.
link_service_data_folder() {
  rm -rf "$drive_c/users/Public/Ivra"
  ln -s ../../ProgramData/Ivra "$drive_c/users/Public/Ivra"
}

# start_release_host RESTIC_EXE TESTS_EXE
# The restic release host, reached through the web proxy on 127.0.0.1:$proxy_port: a test CA that
# the prefix's root store trusts (added once, with the add-root-ca role of TESTS_EXE,
# ivra_windows_tests.exe), a certificate for github.com, and restic_0.17.3_windows_amd64.zip
# holding RESTIC_EXE with its SHA256SUMS. Sets host_pid, proxy_port and release_path.
release_path=/restic/restic/releases/download/v0.17.3
start_release_host() {
  local restic_exe=$1 tests_exe=$2 pki=$WINEPREFIX/ivra-e2e-pki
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
  local releases=$work/releases$release_path
  mkdir -p "$releases" "$work/zip"
  cp "$restic_exe" "$work/zip/restic_0.17.3_windows_amd64.exe"
  (cd "$work/zip" && zip -q -9 "$releases/restic_0.17.3_windows_amd64.zip" restic_0.17.3_windows_amd64.exe)
  (
    cd "$releases"
    sha256sum restic_0.17.3_windows_amd64.zip
    # Another asset of the list, as in the real one.
    echo "$(printf 'linux asset' | sha256sum | cut -d' ' -f1)  restic_0.17.3_linux_amd64.bz2"
  ) >"$releases/SHA256SUMS"
  python3 "$e2e_lib_dir/release_host.py" --root "$work/releases" --cert "$pki/host.pem" \
    --host github.com --log "$work/release.log" >"$work/release.out" 2>>"$work/release.log" &
  host_pid=$!
  wait_until 300 test -s "$work/release.out" || fail "the release host did not start"
  proxy_port=$(jq -r .port <"$work/release.out")
}

# start_stand_in DEVSERVER
# The stand-in server on the loopback with a new admin password. Sets server_pid, admin_password,
# url, fingerprint, control and token; ctl then calls its control interface.
start_stand_in() {
  admin_password=wine-e2e-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
  start_devserver "$1" "$work" "$admin_password" || fail "the dev server did not start"
  url=$(jq -r .url <<<"$ready")
  fingerprint=$(jq -r .fingerprint <<<"$ready")
  control=$(jq -r .controlUrl <<<"$ready")
  token=$(cat "$(jq -r .controlTokenFile <<<"$ready")")
}
ctl() { curl -sf -H "Authorization: Bearer $token" "$@"; }

cleanup_e2e_servers() {
  [ -z "$server_pid" ] || { kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; } || true
  [ -z "$host_pid" ] || { kill "$host_pid" 2>/dev/null; wait "$host_pid" 2>/dev/null; } || true
  server_pid="" host_pid=""
}
