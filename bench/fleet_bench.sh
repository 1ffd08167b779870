#!/usr/bin/env bash
# The fleet benchmark: N agents started at the same moment against one stand-in write-server on
# this machine's loopback, which goes away for a while and comes back. It prints, per agent and
# for the fleet, the requests a minute, TLS handshakes, the busiest 100 ms against the mean,
# attempts and log lines during the outage, the time to recover, the most reconnect handshakes
# in one second and the share of reconnects that resumed a TLS session.
#
#   bench/fleet_bench.sh --agent build/default/src/cli/ivra-agent
#                        [--server build/default/bench/ivra-fleet-server] [--agents 200]
#                        [--before 130] [--outage 90] [--after 180] [--tmp DIR] [--keep-work]
#
# --agent may be any build of the agent (an older one to compare with); the server is the one of
# this tree. Each agent has a data folder of its own (agent.json written here, no enrollment) and
# its own loopback address, 127.1.x.y, so the server tells agents apart even on connections it
# resets. Everything is stopped by its pid at the end. Not a test; it asserts nothing. N = 200
# takes about 7 minutes and some 2 GiB.
set -euo pipefail
cd "$(dirname "$0")/.."

agent=""
server=build/default/bench/ivra-fleet-server
agents=200
before=130
outage=90
after=180
tmp_parent=""
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --agent) agent=$(realpath "$2"); shift 2 ;;
    --server) server=$2; shift 2 ;;
    --agents) agents=$2; shift 2 ;;
    --before) before=$2; shift 2 ;;
    --outage) outage=$2; shift 2 ;;
    --after) after=$2; shift 2 ;;
    --tmp) tmp_parent=$2; shift 2 ;;
    --keep-work) keep=1; shift ;;
    *) echo "unknown flag $1" >&2; exit 2 ;;
  esac
done
[ -x "$agent" ] || { echo "--agent: no agent binary given" >&2; exit 2; }
[ -x "$server" ] || { echo "no $server; build the target ivra-fleet-server" >&2; exit 2; }
[ "$agents" -le 2500 ] || { echo "--agents: at most 2500" >&2; exit 2; }
restic_bin=$(command -v restic) || { echo "restic is needed on PATH" >&2; exit 2; }
if [ -z "$tmp_parent" ]; then
  tmp_parent=/tmp
  if [ -d /dev/shm ] && [ "$(df --output=avail -k /dev/shm | tail -1)" -gt 1048576 ]; then
    tmp_parent=/dev/shm
  fi
fi
work=$(mktemp -d "$tmp_parent/ivra-fleet.XXXXXX")
pids=()
server_pid=""
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  if [ "$keep" = 1 ]; then echo "work folder kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
ulimit -n 65536 2>/dev/null || true

addr() { echo "127.1.$(( $1 / 250 )).$(( $1 % 250 + 1 ))"; }

echo "fleet: $agents agents of $agent, work folder $work" >&2
pki=$work/pki
mkdir -p "$pki"
sans="IP:127.0.0.1"
for ((i = 0; i < agents; i++)); do sans+=",IP:$(addr "$i")"; done
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=fleet bench CA" \
  -keyout "$pki/ca.key" -out "$pki/ca.crt" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=fleet write-server" -keyout "$pki/server.key" \
  -out "$pki/server.csr" 2>/dev/null
printf 'subjectAltName=%s\n' "$sans" >"$pki/server.ext"
openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.crt" -CAkey "$pki/ca.key" -CAcreateserial \
  -days 2 -extfile "$pki/server.ext" -out "$pki/server.crt" 2>/dev/null
openssl genrsa -traditional -out "$pki/client.key" 2048 2>/dev/null  # PKCS #1, as enrollment writes
openssl req -new -key "$pki/client.key" -subj "/CN=fleet agent" -out "$pki/client.csr" 2>/dev/null
openssl x509 -req -in "$pki/client.csr" -CA "$pki/ca.crt" -CAkey "$pki/ca.key" -CAcreateserial \
  -days 2 -out "$pki/client.crt" 2>/dev/null
cat "$pki/client.crt" "$pki/client.key" >"$pki/client.pem"
chmod 600 "$pki"/*.key "$pki/client.pem"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("", 0)); print(s.getsockname()[1])')
for ((i = 0; i < agents; i++)); do
  d=$work/agents/$i/Ivra/Agent
  mkdir -p "$d/state"
  chmod 700 "$d/state"
  cat >"$d/agent.json" <<JSON
{
  "serverUrl": "https://$(addr "$i"):$port",
  "serverFingerprint": "",
  "repoUrl": "",
  "writeBaseUrl": "https://$(addr "$i"):$port",
  "clientId": "fleet-$i",
  "hostname": "fleet-$i",
  "caPath": "$pki/ca.crt",
  "certPath": "$pki/client.crt",
  "keyPath": "$pki/client.key",
  "tlsClientPath": "$pki/client.pem",
  "resticPath": "$restic_bin",
  "backupPaths": null
}
JSON
  chmod 600 "$d/agent.json"
done

"$server" --cert "$pki/server.crt" --key "$pki/server.key" --ca "$pki/ca.crt" \
  --agents "$agents" --port "$port" --before "$before" --outage "$outage" --after "$after" \
  --logs "$work/agents" --csv "$work/per-agent.csv" >"$work/report.txt" &
server_pid=$!
for _ in $(seq 100); do
  grep -q '^ready' "$work/report.txt" 2>/dev/null && break
  sleep 0.1
done
grep -q '^ready' "$work/report.txt" || { echo "the server did not start" >&2; exit 1; }

# All at once, as after a mass reboot or a fleet-wide restart.
for ((i = 0; i < agents; i++)); do
  ProgramData=$work/agents/$i "$agent" run >"$work/agents/$i/stderr" 2>&1 &
  pids+=($!)
done
echo "fleet: started; served ${before}s, away ${outage}s, served ${after}s" >&2
wait "$server_pid" || true
server_pid=""
started=$(grep -l 'ivra-agent started' "$work"/agents/*/Ivra/Agent/agent.log 2>/dev/null | wc -l)
grep -v '^ready' "$work/report.txt"
echo "agents that logged their start: $started of $agents"
echo "per agent: $work/per-agent.csv$([ "$keep" = 1 ] || echo ' (removed; --keep-work keeps it)')"
