#!/usr/bin/env bash
# The agent end to end on this machine, in a temporary folder, on loopback only: a stand-in server
# with real restic repositories, an enrollment, a backup ordered by the server, a restore, and the
# machine taken out of service again.
#   IVRA_DEMO_KEEP=1  keeps the temporary folder (the server's and the agent's logs, the agent's
#                     standard error, the restored tree) and prints where it is
#   TMPDIR            where the temporary folder goes (default /tmp)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/devserver-lib.sh
root=$(pwd)

# Headings in bold on a terminal only: a log or a pipe gets the plain text.
if [ -t 1 ]; then
  say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
else
  say() { printf '\n== %s\n' "$*"; }
fi

say "Installing the Debian packages the agent, restic and the stand-in server need"
bash scripts/deps.sh

say "Building ivra-agent and ivra-devserver (preset default)"
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target ivra-agent ivra-devserver
agent=$root/build/default/src/cli/ivra-agent
devserver=$root/build/default/tools/devserver/ivra-devserver

work=$(mktemp -d "${TMPDIR:-/tmp}/ivra-demo.XXXXXX")
export ProgramData=$work/programdata
mkdir -p "$ProgramData"
server_pid="" agent_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  if [ "${IVRA_DEMO_KEEP:-0}" = 1 ]; then
    echo "kept: $work (server.log, agent.log, agent.stderr, sample/, restored/)"
  else
    rm -rf "$work"
  fi
  return 0
}
trap cleanup EXIT

say "Starting the stand-in server (enrollment, write-server API, rclone-backed repositories) in $work"
admin_password=demo-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
start_devserver "$devserver" "$work" "$admin_password" || exit 1
url=$(jq -r .url <<<"$ready")
control=$(jq -r .controlUrl <<<"$ready")
token=$(cat "$(jq -r .controlTokenFile <<<"$ready")")
ctl() { curl -sf -H "Authorization: Bearer $token" "$@"; }
echo "server $url, control port $control"

say "Making a sample folder to back up"
sample=$work/sample
mkdir -p "$sample/docs/deep" "$sample/photos"
echo "hello from the demo" >"$sample/docs/readme.txt"
printf 'line %d\n' $(seq 1000) >"$sample/docs/deep/lines.txt"
head -c 3M /dev/urandom >"$sample/photos/random.bin"
find "$sample" -type f | sed "s|$work/||"

say "Enrolling the agent as on a real machine: the server's fingerprint pinned, the password in a file"
# The fingerprint comes from the server's own ready line: a path of trust other than the network
# install is about to use, as an administrator takes it from the server's certificate.
fingerprint=$(jq -r .fingerprint <<<"$ready")
password_file=$work/admin-password
(umask 077 && printf '%s\n' "$admin_password" >"$password_file")
echo "ivra-agent install --server $url --username admin --password-file $password_file \\"
echo "    --fingerprint $fingerprint --paths $sample --no-service"
"$agent" install --server "$url" --username admin --password-file "$password_file" \
  --fingerprint "$fingerprint" --paths "$sample" --no-service
"$agent" status

say "The server hands out the folder to back up (no scheduled kinds, commands only)"
ctl "$control/clients/current/schedule" \
  -d "$(jq -nc --arg p "$sample" '{schedule: null, timezone: "UTC", backupPaths: [$p]}')" >/dev/null

say "Running the agent in the foreground (ivra-agent run)"
"$agent" run 2>"$work/agent.stderr" &
agent_pid=$!

# Queues a command and waits until the agent has reported it; prints the report.
order() {
  local id
  id=$(ctl "$control/clients/current/commands" -d "$1" | jq -r .id)
  for _ in $(seq 1200); do
    local c
    c=$(ctl "$control/commands/$id")
    if [ "$(jq -r .state <<<"$c")" = reported ]; then
      jq -c '.results[0].report' <<<"$c"
      return
    fi
    sleep 0.1
  done
  echo "the agent did not report command $id" >&2
  cat "$work/agent.stderr" >&2
  exit 1
}

say "The server asks for a backup now (run-now, cycle day)"
order '{"command":"run-now","params":{"cycle":"day"}}'

say "The snapshot, read from the repository with restic directly (not through the agent)"
client=$(ctl "$control/clients/current")
state=$ProgramData/Ivra/Agent/state
RESTIC_PASSWORD=$(jq -r .repoPassword <<<"$client") \
  restic -r "rest:$(jq -r .writeBaseUrl <<<"$client")/st1/main" \
  --cacert "$state/ivra-mtls-ca.crt" --tls-client-cert "$state/client.pem" snapshots

say "The server asks for a restore of the latest snapshot into $work/restored"
order "$(jq -nc --arg t "$work/restored" \
  '{command: "restore", params: {storageId: "st1", repoName: "main", snapshot: "latest", target: $t}}')"

say "Comparing the restored tree with the original, byte for byte"
diff -r "$sample" "$work/restored$sample" && echo "identical"

say "The agent's log (agent.log)"
cat "$ProgramData/Ivra/Agent/agent.log"
cp "$ProgramData/Ivra/Agent/agent.log" "$work/agent.log"  # uninstall removes the data directory

say "What the running agent reports about itself (ivra-agent health; --json for scripts)"
"$agent" health || echo "(health ended with status $?: a problem is listed above)"

say "Stopping the agent and taking the machine out of service (ivra-agent uninstall)"
kill "$agent_pid" && wait "$agent_pid" 2>/dev/null || true
agent_pid=""
"$agent" uninstall
"$agent" status

say "Shutting the stand-in server down"
kill "$server_pid" && wait "$server_pid" || true
server_pid=""
echo "done"
