#!/usr/bin/env bash
# How the agent runs restic, measured from outside against the stand-in server on loopback, for
# one or more agent binaries side by side in one run (e.g. a build of an older commit and this
# one). Each agent runs with the environment a systemd unit gives a service (PATH, LANG and its
# own variables; no HOME, no XDG_CACHE_HOME) and backs up one tree of --files files in
# --folders folders, and each figure has its reference, measured in the same run:
#
#  1. cache: the bytes and requests the repository answers for an unchanged re-backup run by the
#     agent, against restic by hand with a warm cache.
#  2. end: the time the agent adds after restic has ended until the job's end reaches the server
#     (restic runs through a wrapper that takes its exit from a pidfd), median of --runs re-backups.
#  3. priority: how much a CPU-bound task that shares one core with a backup (a first backup of
#     --size-mib MiB of random data, so restic is busy throughout) is slowed, against the same
#     backup by restic by hand at normal priority; the agent, its restic and the task are pinned
#     to the same core.
#
# A report goes to standard output, progress to standard error. Run it by hand on a machine that
# is otherwise as quiet as you can make it; it is not a test and asserts nothing.
#
#   bench/restic_bench.sh [--agent NAME=PATH]... [--files 20000] [--folders 2000] [--runs 9]
#                         [--size-mib 400] [--core N] [--build-dir build/default] [--no-build]
#                         [--keep-work]
#
# Without --agent, the agent of --build-dir is measured alone (as "this").
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/devserver-lib.sh
root=$(pwd)

agents=()
files=20000
folders=2000
runs=9
size_mib=400
core=""
build_dir=$root/build/default
build=1
keep_work=0
while [ $# -gt 0 ]; do
  case "$1" in
    --agent) agents+=("$2"); shift 2 ;;
    --files) files=$2; shift 2 ;;
    --folders) folders=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --size-mib) size_mib=$2; shift 2 ;;
    --core) core=$2; shift 2 ;;
    --build-dir) build_dir=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    --keep-work) keep_work=1; shift ;;
    -h|--help) sed -n '2,25p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

note() { printf '[restic-bench %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
die() { note "error: $*"; exit 1; }
for tool in restic rclone jq curl taskset awk; do
  command -v "$tool" >/dev/null || die "$tool is needed"
done
if [ "$build" = 1 ]; then
  note "building ivra-agent and ivra-devserver in $build_dir"
  [ -f "$build_dir/build.ninja" ] || cmake --preset default >/dev/null
  cmake --build "$build_dir" --target ivra-agent ivra-devserver >&2
fi
devserver=$build_dir/tools/devserver/ivra-devserver
[ -x "$devserver" ] || die "no ivra-devserver under $build_dir"
[ ${#agents[@]} -gt 0 ] || agents=("this=$build_dir/src/cli/ivra-agent")
# The core everything measured shares: the last one, which the machine's other work is least
# likely to be pinned to.
[ -n "$core" ] || core=$(($(nproc) - 1))

work=$(mktemp -d /dev/shm/ivra-restic-bench.XXXXXX 2>/dev/null || mktemp -d)
server_pid="" agent_pid=""
stop_pid() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  set +e
  stop_pid "$agent_pid"
  stop_pid "$server_pid"
  if [ "$keep_work" = 1 ]; then note "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
unset RESTIC_PASSWORD RESTIC_PASSWORD_FILE RESTIC_PASSWORD_COMMAND RESTIC_REPOSITORY RESTIC_CACHE_DIR
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ms_of() { date -u -d "$1" +%s%3N; }
now_ms() { date +%s%3N; }
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
load_start=$(loadavg)

# The trees: many small files for the re-backups, random data for the busy backup.
tree=$work/tree
note "making $files files in $folders folders"
mkdir -p "$tree"
(cd "$tree" && seq -f "d%05g" "$folders" | xargs mkdir &&
  awk -v f="$files" -v d="$folders" 'BEGIN { for (i = 0; i < f; i++) printf "d%05d/f%06d\n", i % d + 1, i }' |
  xargs touch)
big=$work/big
mkdir -p "$big"
note "making $size_mib MiB of random data"
for i in $(seq "$((size_mib / 4))"); do head -c 4194304 /dev/urandom >"$big/r$i.bin"; done

# The CPU-bound task: a fixed amount of arithmetic, about a second and a half alone on a core.
task() { taskset -c "$core" awk 'BEGIN { s = 0; for (i = 0; i < 30000000; i++) s += i % 7; print s }' >/dev/null; }
time_task() { local t1 t2; t1=$(now_ms); task; t2=$(now_ms); echo $((t2 - t1)); }

report=$work/report
: >"$report"
for entry in "${agents[@]}"; do
  name=${entry%%=*}
  agent=${entry#*=}
  [ -x "$agent" ] || die "$name: no agent at $agent"
  w=$work/$name
  mkdir -p "$w/pd"
  note "$name: $agent"
  start_devserver "$devserver" "$w" "bench-$name-pw" || die "the dev server did not start"
  control=$(jq -r .controlUrl <<<"$ready")
  url=$(jq -r .url <<<"$ready")
  token=$(cat "$(jq -r .controlTokenFile <<<"$ready")")
  ctl() { curl -sSf -H "Authorization: Bearer $token" "$@"; }
  ProgramData=$w/pd "$agent" install --server "$url" --yes --username admin --password "bench-$name-pw" \
    --paths "$tree" --no-service >"$w/install.out" 2>&1 || { cat "$w/install.out" >&2; die "install failed"; }
  client=$(ctl "$control/clients/current")
  client_id=$(jq -r .id <<<"$client")
  write_base=$(jq -r .writeBaseUrl <<<"$client")
  repo_password=$(jq -r .repoPassword <<<"$client")
  state=$w/pd/Ivra/Agent/state
  ctl "$control/clients/current/schedule" \
    -d "$(jq -nc --arg p "$tree" '{schedule: null, timezone: "UTC", backupPaths: [$p]}')" >/dev/null
  for s in s1 big hand bighand; do ctl "$control/storages/$s" -d '{}' >/dev/null; done

  # restic through a wrapper (bench/restic_stamp.c) that notes its start and restic's exit, the
  # latter from a pidfd on restic (restic's own teardown left out), in restic-starts and
  # restic-ends; it passes arguments, environment, streams, signals and the exit status through.
  "${CC:-cc}" -O2 -Wall -Wextra -Wpedantic -Werror -std=c11 \
    -DSTAMP_DIR="\"$w\"" -DRESTIC_REAL="\"$(command -v restic)\"" \
    -o "$w/restic-stamped" "$root/bench/restic_stamp.c" || die "cannot build the restic wrapper"
  cfg=$w/pd/Ivra/Agent/agent.json
  jq --arg r "$w/restic-stamped" '.resticPath = $r' "$cfg" >"$cfg.new" && mv "$cfg.new" "$cfg"
  # The unit's environment: no HOME, no XDG_CACHE_HOME.
  taskset -c "$core" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 ProgramData="$w/pd" \
    "$agent" run 2>"$w/agent.stderr" &
  agent_pid=$!

  last_seq() { ctl "$control/requests" | jq '[.requests[].seq] | max // 0'; }
  # A run-now on a storage, waited for; prints the request-log position from before it.
  run_now() {
    local sid=$1 seq id c
    seq=$(last_seq)
    id=$(ctl "$control/clients/current/commands" \
      -d "$(jq -nc --arg s "$sid" '{command: "run-now", params: {cycle: "day", storageId: $s}}')" | jq -r .id)
    for _ in $(seq 7200); do
      c=$(ctl "$control/commands/$id")
      [[ "$c" == *'"state":"reported"'* ]] && break
      kill -0 "$agent_pid" 2>/dev/null || { cat "$w/agent.stderr" >&2; die "$name: the agent ended"; }
      sleep 0.25
    done
    [ "$(jq -r '.results[0].report.status' <<<"$c")" = done ] || die "$name: run-now failed: $c"
    echo "$seq"
  }
  # Repository requests and their reply bytes on a storage since a log position: "requests bytes".
  repo_load() {
    ctl "$control/requests?since=$2&all=1" | jq -r --arg p "/$client_id/$1/" \
      '[.requests[] | select(.repository and (.path | startswith($p)))] | "\(length) \(map(.bytes) | add // 0)"'
  }
  hand() {  # storage, cache folder -> restic at normal priority, by hand, on the core
    RESTIC_PASSWORD=$repo_password RESTIC_CACHE_DIR=$2 taskset -c "$core" "$w/restic-stamped" -q -r "rest:$write_base/$1/main" \
      --cacert "$state/ivra-mtls-ca.crt" --tls-client-cert "$state/client.pem" backup --json -- "${@:3}" \
      >/dev/null 2>>"$w/hand.err"
  }

  # 1 and 2: a first backup, then unchanged re-backups.
  note "$name: first backup and $runs unchanged re-backups"
  run_now s1 >/dev/null
  : >"$w/rebackups"
  for r in $(seq "$runs"); do
    seq=$(run_now s1)
    job=$(ctl "$control/jobs?client=current" | jq -c '[.jobs[] | select(.storageId == "s1")] | last')
    ended=$(ms_of "$(jq -r .endedAt <<<"$job")")
    restic_end=$(tail -n1 "$w/restic-ends" | awk '{ printf "%.0f", int($1 * 1000) }')
    echo "$(repo_load s1 "$seq") $((ended - restic_end))" >>"$w/rebackups"
  done
  RESTIC_PASSWORD=$repo_password restic -q -r "rest:$write_base/hand/main" --cacert "$state/ivra-mtls-ca.crt" \
    --tls-client-cert "$state/client.pem" init >/dev/null
  hand hand "$w/hand-cache" "$tree"
  seq=$(last_seq)
  hand hand "$w/hand-cache" "$tree"
  read -r hand_req hand_bytes < <(repo_load hand "$seq")
  cache_entries=$({ find "$w/pd/Ivra/Agent/cache" -mindepth 1 -maxdepth 1 -type d 2>/dev/null || true; } | wc -l)

  # 3: the task alone, beside the agent's backup, beside restic by hand.
  note "$name: the CPU-bound task alone and beside a busy backup"
  alone=$(for _ in 1 2 3; do time_task; done | median)
  : >"$w/restic-starts"; : >"$w/restic-ends"
  id=$(ctl "$control/clients/current/schedule" \
    -d "$(jq -nc --arg p "$big" '{schedule: null, timezone: "UTC", backupPaths: [$p]}')" >/dev/null
    ctl "$control/clients/current/commands" \
      -d '{"command":"run-now","params":{"cycle":"day","storageId":"big"}}' | jq -r .id)
  for _ in $(seq 400); do [ -s "$w/restic-starts" ] && break; sleep 0.05; done
  sleep 0.5  # past restic's start-up, into reading and hashing
  beside_agent=$(time_task)
  agent_busy=1
  [ -s "$w/restic-ends" ] && agent_busy=0  # restic ended before the task did
  for _ in $(seq 7200); do
    [[ "$(ctl "$control/commands/$id")" == *'"state":"reported"'* ]] && break
    sleep 0.25
  done
  RESTIC_PASSWORD=$repo_password restic -q -r "rest:$write_base/bighand/main" --cacert "$state/ivra-mtls-ca.crt" \
    --tls-client-cert "$state/client.pem" init >/dev/null
  : >"$w/restic-starts"; : >"$w/restic-ends"
  hand bighand "$w/hand-cache" "$big" &
  hand_pid=$!
  for _ in $(seq 400); do [ -s "$w/restic-starts" ] && break; sleep 0.05; done
  sleep 0.5
  beside_hand=$(time_task)
  hand_busy=1
  kill -0 "$hand_pid" 2>/dev/null || hand_busy=0
  wait "$hand_pid" || die "$name: restic by hand failed: $(tail -3 "$w/hand.err")"

  stop_pid "$agent_pid"; agent_pid=""
  stop_pid "$server_pid"; server_pid=""

  a_req=$(awk '{ print $1 }' "$w/rebackups" | median)
  a_bytes=$(awk '{ print $2 }' "$w/rebackups" | median)
  end_med=$(awk '{ print $3 }' "$w/rebackups" | median)
  end_range=$(awk '{ print $3 }' "$w/rebackups" | sort -n | awk 'NR == 1 { a = $1 } { b = $1 } END { print a ".." b }')
  {
    echo "== $name ($agent)"
    printf 'unchanged re-backup, median of %d: agent %d requests, %.1f KiB; restic by hand with a warm cache %d requests, %.1f KiB; agent cache folders %d\n' \
      "$runs" "$a_req" "$(awk -v b="$a_bytes" 'BEGIN { print b / 1024 }')" "$hand_req" \
      "$(awk -v b="$hand_bytes" 'BEGIN { print b / 1024 }')" "$cache_entries"
    echo "added after restic ended (restic's end -> job end at the server): median $end_med ms, range $end_range ms"
    awk -v a="$alone" -v g="$beside_agent" -v h="$beside_hand" -v gb="$agent_busy" -v hb="$hand_busy" 'BEGIN {
      printf "CPU task %d ms alone (median of 3); beside the agent'"'"'s backup %d ms = %.2fx%s; beside restic by hand at normal priority %d ms = %.2fx%s\n",
        a, g, g / a, (gb ? "" : " (restic ended first)"), h, h / a, (hb ? "" : " (restic ended first)") }'
  } | tee -a "$report" >&2
done

echo
cat "$report"
echo "core $core of $(nproc); load average $load_start at the start, $(loadavg) at the end; $(restic version | cut -d' ' -f1-2)"
