#!/usr/bin/env bash
# Whole-process measurements of the agent against the stand-in server, on loopback only:
#
#  1. idle: the agent runs with nothing scheduled and no commands for --idle-seconds; peak RSS,
#     CPU time, and the TLS connections it opened to the server.
#  2. backup: a run-now backup of a random tree ordered through the server, against the same
#     restic command run directly; --runs rounds, medians and ratios.
#  3. listdir: a listdir of a folder with --entries subfolders and as many files; the agent's
#     resident size before, at its peak and after the report, and the report's size.
#  4. longjobs: listdirs ordered while a run-now backup runs (restic held to a slow upload), each
#     timed from its queueing and from the listing that carried it to its report; and the agent's
#     CPU per 1,000 restic status lines (a stand-in restic pours --lines of them out at once).
#
# A report goes to standard output, progress to standard error. Run it by hand on a machine that
# is otherwise as quiet as you can make it; it is not a test and asserts nothing.
#
#   bench/agent_bench.sh [--idle-seconds 130] [--runs 3] [--size-mib 200] [--entries 100000]
#                        [--only idle|backup|listdir|longjobs] [--listdirs 4] [--lines 200000]
#                        [--build-dir build/default] [--no-build] [--tmp DIR] [--keep-work]
#                        [--agent-bin PATH]   (another ivra-agent, e.g. an older build, to compare)
#
# The work folder (server state, repositories, the tree) goes to /dev/shm when it has room, so
# the disk, which other work on the machine shares, plays no part; --tmp chooses another parent.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/devserver-lib.sh
root=$(pwd)

idle_seconds=130
runs=3
size_mib=200
entries=100000
listdirs=4
lines=200000
only=""
build_dir=build/default
build=1
keep_work=0
tmp_parent=""
agent_bin=""
while [ $# -gt 0 ]; do
  case "$1" in
    --idle-seconds) idle_seconds=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --size-mib) size_mib=$2; shift 2 ;;
    --entries) entries=$2; shift 2 ;;
    --listdirs) listdirs=$2; shift 2 ;;
    --lines) lines=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --build-dir) build_dir=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    --agent-bin) agent_bin=$2; shift 2 ;;
    --keep-work) keep_work=1; shift ;;
    --tmp) tmp_parent=$2; shift 2 ;;
    -h|--help) sed -n '2,21p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
case "$only" in ""|idle|backup|listdir|longjobs) ;; *) echo "--only takes idle, backup, listdir or longjobs" >&2; exit 2 ;; esac
[[ "$idle_seconds" =~ ^[0-9]+$ && "$runs" =~ ^[1-9][0-9]*$ && "$size_mib" =~ ^[1-9][0-9]*$ &&
   "$listdirs" =~ ^[1-9][0-9]*$ && "$lines" =~ ^[1-9][0-9]*$ ]] ||
  { echo "--idle-seconds, --runs, --size-mib, --listdirs and --lines take whole numbers" >&2; exit 2; }
case "$build_dir" in /*) ;; *) build_dir=$root/$build_dir ;; esac

note() { printf '[bench %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
die() { note "error: $*"; exit 1; }
for tool in restic rclone ss jq curl; do
  command -v "$tool" >/dev/null || die "$tool is needed (Debian packages: restic rclone iproute2 jq curl)"
done

if [ "$build" = 1 ]; then
  if [ "$build_dir" = "$root/build/default" ]; then
    note "building ivra-agent and ivra-devserver (preset default)"
    [ -f "$build_dir/build.ninja" ] || cmake --preset default >/dev/null
    cmake --build --preset default --target ivra-agent ivra-devserver >&2
  else
    note "building ivra-agent and ivra-devserver in $build_dir"
    cmake --build "$build_dir" --target ivra-agent ivra-devserver >&2
  fi
fi
agent=${agent_bin:-$build_dir/src/cli/ivra-agent}
devserver=$build_dir/tools/devserver/ivra-devserver
{ [ -x "$agent" ] && [ -x "$devserver" ]; } || die "no built ivra-agent/ivra-devserver under $build_dir"

# ---------------------------------------------------------------------------------------------
# Processes and the work folder; every process is stopped by its own pid.

if [ -z "$tmp_parent" ]; then
  tmp_parent=/tmp
  # Room for the tree, two repositories of a round, the template and restic's cache, with margin.
  if [ -w /dev/shm ] && [ "$(df -Pm /dev/shm | awk 'NR == 2 { print $4 }')" -ge $((4 * size_mib + 512)) ]; then
    tmp_parent=/dev/shm
  fi
fi
work=$(mktemp -d "$tmp_parent/ivra-bench.XXXXXX")
on_tmpfs=0
[ "$(stat -f -c %T "$work")" = tmpfs ] && on_tmpfs=1
server_pid="" agent_pid="" sampler_pid=""
stop_pid() {  # pid: SIGTERM, then SIGKILL after 10 s, and reap it
  local pid=$1
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  set +e
  stop_pid "$sampler_pid"
  stop_pid "$agent_pid"
  stop_pid "$server_pid"
  if [ "$keep_work" = 1 ]; then note "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export ProgramData=$work/programdata
# restic keeps its cache here when run directly, not in ~/.cache (the agent gives its restic
# the data directory's cache folder).
export RESTIC_CACHE_DIR=$work/restic-cache
unset RESTIC_PASSWORD_FILE RESTIC_PASSWORD_COMMAND RESTIC_REPOSITORY RESTIC_REPOSITORY_FILE
mkdir -p "$ProgramData" "$RESTIC_CACHE_DIR"

loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
ms_of() { date -u -d "$1" +%s%3N; }      # RFC 3339 time of the dev server -> epoch ms
now_ms() { date +%s%3N; }
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

note "work folder $work; load average $(loadavg)"
load_start=$(loadavg)

admin_password=bench-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
start_devserver "$devserver" "$work" "$admin_password" || die "the dev server did not start"
url=$(jq -r .url <<<"$ready")
port=$(jq -r .port <<<"$ready")
control=$(jq -r .controlUrl <<<"$ready")
rclone_pid=$(jq -r .rclonePid <<<"$ready")
token=$(cat "$(jq -r .controlTokenFile <<<"$ready")")
ctl() { curl -sSf -H "Authorization: Bearer $token" "$@"; }

tree=$work/tree
mkdir -p "$tree"
# The administrator password is made for this run and this loopback server alone, so passing it
# as a flag (visible in the process list for a moment) gives nothing away.
"$agent" install --server "$url" --yes --username admin --password "$admin_password" \
  --paths "$tree" --no-service >"$work/install.out" 2>&1 || { cat "$work/install.out" >&2; die "install failed"; }
client_json=$(ctl "$control/clients/current")
client_id=$(jq -r .id <<<"$client_json")
write_base=$(jq -r .writeBaseUrl <<<"$client_json")
repo_password=$(jq -r .repoPassword <<<"$client_json")
state=$ProgramData/Ivra/Agent/state
ctl "$control/clients/current/schedule" \
  -d "$(jq -nc --arg p "$tree" '{schedule: null, timezone: "UTC", backupPaths: [$p]}')" >/dev/null

# The dev server's own keep-alive policy, which bounds how long any client can keep one
# connection: (a) the most requests it serves on one connection, from twelve requests through one
# curl handle; (b) whether a connection left idle for the agent's poll interval (5 s) survives.
probe_curl() {  # count [curl options] -> verbose log of count requests through one curl handle
  local count=$1
  shift
  for _ in $(seq "$count"); do printf 'url = "%s"\noutput = "/dev/null"\n' "$write_base/_ivra/schedule"; done |
    curl -sv --cacert "$state/ivra-mtls-ca.crt" --cert "$state/client.pem" "$@" -K - 2>&1
}
probe_per_conn=$(probe_curl 12 | awk '/^\* Connected to/ { c++; n[c] = 1 } /^\* Re-using existing connection/ { n[c]++ }
  END { m = 0; for (i in n) if (n[i] > m) m = n[i]; print m }')
[ "$probe_per_conn" -ge 1 ] || die "cannot reach the write-server with curl for the keep-alive probe"
probe_idle_conns=$(probe_curl 2 --rate 12/m | grep -c '^\* Connected to' || true)

last_seq() { ctl "$control/requests" | jq '[.requests[].seq] | max // 0'; }
seq0=$(last_seq)
# Sockets on the HTTPS port from before the agent ran (the enrollment's, in TIME-WAIT) are not its.
# (The list starts with a placeholder line, so that it is never empty for awk's two-file idiom.)
{
  echo none
  ss -tanH "( sport = :$port or dport = :$port )" |
    awk -v P="$port" '{ l = $4; r = $5; sub(/.*:/, "", l); sub(/.*:/, "", r); print (l == P ? r : l) }'
} >"$work/ports-before"
# The agent runs restic through a small wrapper (bench/restic_stamp.c) that notes the moment the
# agent has started it and the moment restic itself has exited, taken from a pidfd (restic's own
# teardown and the wrapper's reap left out), so the time the agent adds before and after restic
# is seen directly. It passes arguments, environment, streams, signals and the exit status
# through. For the long jobs it can also hold restic to a slow upload (restic-extra: further
# options) or stand in for restic's backup with a prepared output (restic-fake-output: the file
# to print).
restic_real=$(command -v restic)
cc=${CC:-cc}
command -v "$cc" >/dev/null || die "a C compiler is needed for the restic wrapper (Debian package: gcc)"
"$cc" -O2 -Wall -Wextra -Wpedantic -Werror -std=c11 \
  -DSTAMP_DIR="\"$work\"" -DRESTIC_REAL="\"$restic_real\"" \
  -o "$work/restic-stamped" "$root/bench/restic_stamp.c" || die "cannot build the restic wrapper"
: >"$work/restic-starts"
: >"$work/restic-ends"
config=$ProgramData/Ivra/Agent/agent.json
jq --arg r "$work/restic-stamped" '.resticPath = $r' "$config" >"$config.new" && mv "$config.new" "$config"
"$agent" run 2>"$work/agent.stderr" &
agent_pid=$!
agent_started_ms=$(now_ms)
note "dev server $url (pid $server_pid), agent pid $agent_pid, client $client_id"

agent_alive() { kill -0 "$agent_pid" 2>/dev/null || { cat "$work/agent.stderr" >&2; die "the agent ended"; }; }
# utime + stime of the whole process (threads that ended included), in clock ticks.
cpu_ticks() { sed 's/.*) //' "/proc/$agent_pid/stat" | awk '{ print $12 + $13 }'; }
# Time on a CPU in ns, summed over the threads alive now (finer than ticks, blind to ended ones).
cpu_ns() { cat /proc/"$agent_pid"/task/*/schedstat | awk '{ s += $1 } END { printf "%.0f", s }'; }
# utime + stime of a process (its threads that ended included), in clock ticks.
proc_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
# utime + stime of the reaped children of a process, in clock ticks.
child_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $14 + $15 }'; }
status_kb() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$agent_pid/status"; }
hz=$(getconf CLK_TCK)

# ---------------------------------------------------------------------------------------------
# 1. Idle

idle_report() {
  note "idle: ${idle_seconds} s with schedule null and no commands"
  # Every second: the TCP sockets on the server's HTTPS port (only the agent talks to that port
  # during this phase; TIME-WAIT sockets, kept 60 s, catch connections shorter than a sample),
  # and the agent's CPU time and RSS, to tell a start-up peak from growth and to see what the
  # CPU goes to.
  (
    while kill -0 "$agent_pid" 2>/dev/null; do
      t=$(date +%s%3N)
      ss -tanpH "( sport = :$port or dport = :$port )" | awk -v t="$t" '{ print t, $0 }' >>"$work/ss.log"
      echo "$t $(cpu_ns) $(status_kb VmRSS)" >>"$work/samples.log"
      sleep 1
    done
  ) 2>/dev/null &
  sampler_pid=$!

  # Start-up (config, key, CA, the restic check) is over after a couple of seconds; the steady
  # figure is measured from there.
  sleep 2
  agent_alive
  local t_a ticks_a ns_a load_idle_start
  t_a=$(now_ms)
  ticks_a=$(cpu_ticks)
  ns_a=$(cpu_ns)
  load_idle_start=$(loadavg)
  while [ $(($(now_ms) - agent_started_ms)) -lt $((idle_seconds * 1000)) ]; do
    agent_alive
    sleep 1
  done
  local t_b ticks_b ns_b hwm rss threads thread_names load_idle_end requests
  t_b=$(now_ms)
  ticks_b=$(cpu_ticks)
  ns_b=$(cpu_ns)
  hwm=$(status_kb VmHWM)
  rss=$(status_kb VmRSS)
  threads=$(status_kb Threads)
  cp "/proc/$agent_pid/smaps_rollup" "$work/smaps_rollup"
  cp "/proc/$agent_pid/smaps" "$work/smaps"
  thread_names=$(cat /proc/"$agent_pid"/task/*/comm | sort | uniq -c | awk '{ printf "%s%s x%s", sep, $2, $1; sep = ", " }')
  stop_pid "$sampler_pid"
  sampler_pid=""
  load_idle_end=$(loadavg)
  requests=$(ctl "$control/requests?since=$seq0" | jq -c --arg c "$client_id" '[.requests[] | select(.clientId == $c)]')
  jq -r '.[] | ((.at[0:19] + "Z" | fromdateiso8601) * 1000 + (.at[20:23] | tonumber))' <<<"$requests" >"$work/request-times"

  local wall_total_s wall_steady_s
  wall_total_s=$(awk -v a="$agent_started_ms" -v b="$t_b" 'BEGIN { printf "%.1f", (b - a) / 1000 }')
  wall_steady_s=$(awk -v a="$t_a" -v b="$t_b" 'BEGIN { printf "%.1f", (b - a) / 1000 }')

  echo "== 1. Idle agent (schedule null, no commands) =="
  echo "wall time: ${wall_total_s} s since exec (steady part ${wall_steady_s} s, from 2 s after start)"
  echo "load average: $load_idle_start at start, $load_idle_end at end ($(nproc) cores)"
  awk -v hwm="$hwm" -v rss="$rss" -v th="$threads" -v names="$thread_names" 'BEGIN {
    printf "peak RSS (VmHWM): %d kB = %.2f MiB  [target <= 16 MiB: %s]; RSS at end %d kB\n",
      hwm, hwm / 1024, (hwm <= 16384 ? "met" : "MISSED"), rss
    printf "threads at end: %d (%s)\n", th, names }'
  awk 'NR == 1 { first = $3; t0 = $1 } { if ($3 > max) { max = $3; tmax = $1 } last = $3 }
    END { if (NR) printf "RSS each second: %d kB at the first sample, %d kB at the end, largest %d kB (first reached %.0f s into the samples)\n", first, last, max, (tmax - t0) / 1000 }' "$work/samples.log"
  awk -v hz="$hz" -v ta="$ticks_a" -v tb="$ticks_b" -v wt="$wall_total_s" -v ws="$wall_steady_s" 'BEGIN {
    pct = 100 * tb / hz / wt
    printf "CPU (utime+stime): %.2f s since exec = %.4f %% of one core over %s s  [target < 0.05 %%: %s]\n",
      tb / hz, pct, wt, (pct < 0.05 ? "met" : "MISSED")
    printf "CPU steady (clock ticks of %.0f ms): %.2f s over %s s = %.4f %% of one core\n",
      1000 / hz, (tb - ta) / hz, ws, 100 * (tb - ta) / hz / ws }'
  awk -v na="$ns_a" -v nb="$ns_b" -v ws="$wall_steady_s" 'BEGIN {
    pct = 100 * (nb - na) / 1e9 / ws
    printf "CPU steady (scheduler ns, threads alive at both ends): %.4f s over %s s = %.4f %% of one core  [target < 0.05 %%: %s]\n",
      (nb - na) / 1e9, ws, pct, (pct < 0.05 ? "met" : "MISSED") }'

  echo "requests to the write-server: $(jq length <<<"$requests") ($(jq -r 'group_by(.method + " " + (.path | sub("^/[^/]+/"; "/"))) | map("\(length) \(.[0].method) \(.[0].path | sub("^/[^/]+/"; "/"))") | join(", ")' <<<"$requests"))"

  # One line per connection: client port, when it was seen established, and which end closed it
  # (TIME-WAIT stays with the end that closed first, CLOSE-WAIT with the end that has not closed
  # yet). The times a new connection was first seen go to new-connections for the CPU split.
  awk -v P="$port" -v T0="$agent_started_ms" -v R="$(jq length <<<"$requests")" \
    -v N="$probe_per_conn" -v IC="$probe_idle_conns" -v OUT="$work/new-connections" '
    FNR == NR { before[$1] = 1; next }
    $2 == "LISTEN" { next }
    {
      t = $1; st = $2; l = $5; r = $6; lp = l; sub(/.*:/, "", lp); rp = r; sub(/.*:/, "", rp)
      if (lp == P) { cp = rp; side = "server" } else if (rp == P) { cp = lp; side = "agent" } else next
      if (cp in before) next
      if (!(cp in first)) { first[cp] = t; order[++n] = cp; print t > OUT }
      if (index(seen[cp], side ":" st) == 0) seen[cp] = seen[cp] " " side ":" st
      if (side == "agent" && st == "ESTAB") { est[t]++; lastest[cp] = t }
      if (t > tmax) tmax = t
    }
    END {
      printf "" >> OUT
      maxest = 0; for (t in est) if (est[t] > maxest) maxest = est[t]
      byserver = 0; byagent = 0; open = 0
      for (i = 1; i <= n; i++) {
        cp = order[i]; s = seen[cp]; who = "? (no TIME-WAIT seen: reset after both ends closed)"
        if (s ~ /server:TIME-WAIT/ || s ~ /agent:CLOSE-WAIT/) { who = "the server"; byserver++ }
        else if (s ~ /agent:TIME-WAIT/ || s ~ /server:CLOSE-WAIT/ || s ~ /agent:FIN-WAIT/) { who = "the agent"; byagent++ }
        else if (lastest[cp] == tmax) { who = "nobody (open at the end)"; open++ }
        lines = lines sprintf("  port %s: established t=%.0f..%.0f s, closed by %s\n", cp, (first[cp] - T0) / 1000, ((cp in lastest ? lastest[cp] : first[cp]) - T0) / 1000, who)
      }
      printf "TLS connections to the dev server: %d  [target 1, reused throughout: %s]; at most %d established at once\n", n, (n == 1 ? "met" : "MISSED"), maxest
      printf "  %.1f requests per connection; closed by the server %d, by the agent %d, unclear %d, open at the end %d\n", (n ? R / n : 0), byserver, byagent, n - byserver - byagent - open, open
      if (N >= 12) {
        printf "  the dev server served all 12 requests of the curl probe on one connection"
      } else {
        least = int((R + N - 1) / N)
        printf "  the dev server serves at most %d requests on one connection (curl probe), so %d requests need at least\n", N, R
        printf "  %d connections against it", least
      }
      printf "; a connection idle for 5 s %s (curl probe, 2 requests 5 s apart)\n", (IC == 1 ? "survived" : "was closed by the server")
      printf "%s", lines
    }' "$work/ports-before" "$work/ss.log"

  # Where the CPU time went, per one-second sample interval: intervals in which a new connection
  # appeared (TLS handshake + request), intervals with requests on a kept connection, and quiet
  # ones (timers only). A request is placed by the dev server's clock, so a few land one interval
  # off; the split is an estimate.
  awk -v T_A="$t_a" '
    FILENAME ~ /request-times$/ { req[++nr] = $1; next }
    FILENAME ~ /new-connections$/ { nc[++nn] = $1; next }
    { st[++ns] = $1; cpu[ns] = $2 }
    END {
      for (i = 2; i <= ns; i++) {
        if (st[i - 1] < T_A) continue
        q = 0; c = 0
        for (k = 1; k <= nr; k++) if (req[k] > st[i - 1] && req[k] <= st[i]) q++
        for (k = 1; k <= nn; k++) if (nc[k] > st[i - 1] && nc[k] <= st[i]) c++
        d = (cpu[i] - cpu[i - 1]) / 1e6; len = (st[i] - st[i - 1]) / 1000
        if (c > 0) { ca += d; qa += q; na += c; ia++ }
        else if (q > 0) { cb += d; qb += q; ib++ }
        else { cq += d; lq += len; iq++ }
      }
      printf "CPU split (ms on a CPU, from 2 s after start):\n"
      if (ia) printf "  %3d intervals with a new connection: %7.1f ms for %d connections and %d requests = %.1f ms per new connection with its request\n", ia, ca, na, qa, ca / na
      if (ib) printf "  %3d intervals with requests on a kept connection: %7.1f ms for %d requests = %.2f ms per request\n", ib, cb, qb, cb / qb
      if (iq) printf "  %3d quiet intervals (%.0f s): %7.1f ms = %.3f ms per second\n", iq, lq, cq, cq / lq
    }' "$work/request-times" "$work/new-connections" "$work/samples.log"

  echo "shared libraries mapped: $(awk '/^[0-9a-f]+-/ && $6 ~ /\.so/ { n = split($6, p, "/"); print p[n] }' "$work/smaps" | sort -u | sed 's/\.so.*//' | tr '\n' ' ')"
  curl_only_report
  echo "memory of the agent at the end (smaps_rollup):"
  grep -E '^(Rss|Pss|Pss_Anon|Pss_File|Shared_Clean|Shared_Dirty|Private_Clean|Private_Dirty|Anonymous):' \
    "$work/smaps_rollup" | awk '{ printf "  %-14s %6d kB\n", $1, $2 }'
  echo "resident set by mapping, kB (Rss; of it anonymous, e.g. a library's relocated data; file pages are shared and clean):"
  smaps_groups "$work/smaps" | sort -k1,1nr | awk '
    { name = substr($0, index($0, $3)) }
    name ~ /^(anonymous|\[)/ || shown < 10 { printf "  %6d %6d  %s\n", $1, $2, name; if (name !~ /^(anonymous|\[)/) shown++; next }
    { rest++; rss += $1; anon += $2 }
    END { if (rest) printf "  %6d %6d  the other %d files mapped\n", rss, anon, rest }'
  echo "  (binary: $(stat -c %s "$agent") bytes on disk; text+rodata+data $(size -A "$agent" 2>/dev/null | awk '$1 ~ /^\.(text|rodata|data|data\.rel\.ro|bss)$/ { s += $2 } END { printf "%.1f MiB", s / 1048576 }'))"
}

# The libraries in the process only because libcurl needs them (in libcurl's dependency closure and
# in no other directly linked library's), with their resident kB.
curl_only_report() {
  local curl_lib others=() lib
  curl_lib=$(ldd "$agent" | awk '$1 ~ /^libcurl\./ { print $3 }')
  [ -n "$curl_lib" ] && command -v readelf >/dev/null || return 0
  # The agent's own NEEDED entries other than libcurl, as paths.
  while read -r lib; do others+=("$lib"); done < <(
    ldd "$agent" | awk -v needed="$(readelf -d "$agent" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' ')" '
      BEGIN { n = split(needed, a, " "); for (i = 1; i <= n; i++) want[a[i]] = 1 }
      /=>/ && ($1 in want) && $1 !~ /^libcurl\./ { print $3 }')
  {
    ldd "$curl_lib" | awk '/=>/ { print "curl", $3 }'
    for lib in "${others[@]}"; do
      echo "other $lib"
      ldd "$lib" | awk '/=>/ { print "other", $3 }'
    done
  } | while read -r who lib; do echo "$who $(basename "$(readlink -f "$lib")")"; done |
    awk -v SMAPS="$work/smaps" '
      $1 == "curl" { curl[$2] = 1 } $1 == "other" { other[$2] = 1 }
      END {
        while ((getline line < SMAPS) > 0) {
          split(line, f, " ")
          if (line ~ /^[0-9a-f]+-[0-9a-f]+ /) { n = split(f[6], p, "/"); name = p[n]; continue }
          if (f[1] == "Rss:" && name != "") rss[name] += f[2]
        }
        for (l in curl) if (!(l in other) && (l in rss)) { total += rss[l]; count++; names = names " " l }
        printf "libraries loaded only for libcurl: %d, %d kB resident:%s\n", count, total, names
      }'
}

# Groups resident kB of an smaps file: each library or program by file name, the brk heap, stacks,
# and anonymous mappings split into malloc arenas (64 MiB-aligned heaps of threads other than
# main), thread stacks (8 MiB behind a guard page) and other anonymous memory.
smaps_groups() {
  awk '
    function hex(s,   i, v) { v = 0; s = tolower(s); for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1; return v }
    /^[0-9a-f]+-[0-9a-f]+ / {
      split($1, a, "-"); start = hex(a[1]); end = hex(a[2]); perms = $2
      name = ""; for (i = 6; i <= NF; i++) name = name (i > 6 ? " " : "") $i
      if (name == "") {
        if (perms ~ /^---/) name = "anonymous, no access (guards, reserves)"
        else if (start % 67108864 == 0) name = "anonymous: malloc arena of a thread"
        else if (prev_guard_end == start && end - start >= 8000 * 1024 && end - start <= 8400 * 1024) name = "anonymous: thread stack"
        else name = "anonymous: other (mmap by malloc, libraries)"
      } else if (name ~ /^\//) { n = split(name, p, "/"); name = p[n] }
      prev_guard_end = (name ~ /^anonymous, no access/ && end - start <= 65536) ? end : -1
      if (!(name in rss)) rss[name] = 0
      next
    }
    $1 == "Rss:" { rss[name] += $2 }
    $1 == "Anonymous:" { anon[name] += $2 }
    END { for (k in rss) if (rss[k] > 0) print rss[k], anon[k] + 0, k }' "$1"
}

# ---------------------------------------------------------------------------------------------
# 2. Backup: the agent's run-now against restic run directly

make_tree() {
  # Sizes cycle through 128 KiB, 256 KiB, 512 KiB and 1 MiB over ten folders; the last file
  # takes what is left, so the tree is exactly size_mib MiB of incompressible data.
  local total=$((size_mib * 1024)) made=0 i=0 kib
  local sizes=(128 256 512 1024)
  while [ "$made" -lt "$total" ]; do
    kib=${sizes[$((i % 4))]}
    [ $((made + kib)) -gt "$total" ] && kib=$((total - made))
    mkdir -p "$tree/d$((i % 10))"
    head -c "$((kib * 1024))" /dev/urandom >"$tree/d$((i % 10))/f$i.bin"
    made=$((made + kib))
    i=$((i + 1))
  done
  echo "$i"
}

# Every run, the agent's or the direct one, gets a storage of its own holding a copy of one empty
# repository made at the start: the same key (restic's key derivation is calibrated when a
# repository is made, so separately made ones unlock at different cost) and nothing to
# deduplicate against. restic's cache is emptied before every run, so neither side finds the
# other's.
repos_dir=$work/server/repos
make_template() {
  ctl "$control/storages/tpl" -d '{}' >/dev/null
  RESTIC_PASSWORD=$repo_password restic -q -r "rest:$write_base/tpl/main" \
    --cacert "$state/ivra-mtls-ca.crt" --tls-client-cert "$state/client.pem" init >/dev/null
  [ -f "$repos_dir/$client_id/tpl/main/config" ] || die "no repository at $repos_dir/$client_id/tpl/main"
}
fresh_repo() {  # storage id
  ctl "$control/storages/$1" -d '{}' >/dev/null
  mkdir -p "$repos_dir/$client_id/$1"
  cp -a "$repos_dir/$client_id/tpl/main" "$repos_dir/$client_id/$1/main"
  rm -rf "$RESTIC_CACHE_DIR" "$ProgramData/Ivra/Agent/cache"
  mkdir -p "$RESTIC_CACHE_DIR"
  # On a disk, the previous run's writes would still be flushed while this one runs.
  [ "$on_tmpfs" = 1 ] || sync
  note "settled after $(settle) s"
}
drop_repo() { rm -rf "${repos_dir:?}/$client_id/$1"; }

# Waits until the dev server and rclone have used no more than 20 ms of CPU in a second (after a
# backup they go on working for a while), at most 60 s; prints the seconds waited.
settle() {
  local waited=0 before after
  before=$(($(proc_ticks "$server_pid") + $(proc_ticks "$rclone_pid")))
  while [ "$waited" -lt 60 ]; do
    sleep 1
    waited=$((waited + 1))
    after=$(($(proc_ticks "$server_pid") + $(proc_ticks "$rclone_pid")))
    [ $((after - before)) -le $((hz / 50)) ] && break
    before=$after
  done
  echo "$waited"
}

# restic's first and last repository request on a storage since a request-log position, as
# "first_ms last_ms" on the dev server's clock.
repo_span() {  # storage id, sequence number
  ctl "$control/requests?since=$2&all=1" | jq -r --arg p "/$client_id/$1/main" '
    [.requests[] | select(.repository and (.path | startswith($p))) | .at] |
    map((.[0:19] + "Z" | fromdateiso8601) * 1000 + (.[20:23] | tonumber)) |
    "\(min) \(max)"'
}

direct_run() {  # storage id -> "wall_ms files_new restic_s lead_ms span_ms tail_ms restic_cpu_ticks"
  local sid=$1 t1 t2 out=$work/direct-$1.json seq_before first last c1 c2 me=$BASHPID
  seq_before=$(last_seq)
  c1=$(child_ticks "$me")
  t1=$(now_ms)
  # At the priority the agent gives a backup's restic, so the ratio is the agent's own share.
  RESTIC_PASSWORD=$repo_password nice -n 19 ionice -c 2 -n 7 restic -r "rest:$write_base/$sid/main" \
    --cacert "$state/ivra-mtls-ca.crt" --tls-client-cert "$state/client.pem" \
    backup --json --tag ivra-agent -- "$tree" >"$out" 2>"$work/direct-$sid.err" ||
    { cat "$work/direct-$sid.err" >&2; die "direct restic backup failed"; }
  t2=$(now_ms)
  c2=$(child_ticks "$me")
  read -r first last < <(repo_span "$sid" "$seq_before")
  echo "$((t2 - t1)) $(jq -s -r 'map(select(.message_type == "summary")) | last | "\(.files_new) \(.total_duration)"' "$out") $((first - t1)) $((last - first)) $((t2 - last)) $((c2 - c1))"
}

# -> "e2e_ms job_ms poll_ms pre_ms post_ms files_new restic_s lead_ms span_ms tail_ms
#     restic_cpu_ticks agent_cpu_ticks password_ms end_ms restic_start_ms"
agent_run() {  # storage id
  local sid=$1 cmd id c job created reported delivered started ended seq_before first last
  local c1 c2 own1 own2
  seq_before=$(last_seq)
  c1=$(child_ticks "$agent_pid")
  own1=$(cpu_ticks)
  cmd=$(ctl "$control/clients/current/commands" \
    -d "$(jq -nc --arg s "$sid" '{command: "run-now", params: {cycle: "day", storageId: $s}}')")
  id=$(jq -r .id <<<"$cmd")
  # The times come from the dev server's records, so this wait needs no finer grain; it stays at
  # one curl a second because anything it runs competes with restic for the CPU (the direct run
  # has no such company).
  local deadline=$((SECONDS + 3600))
  while :; do
    sleep 1
    c=$(ctl "$control/commands/$id")
    [[ "$c" == *'"state":"reported"'* ]] && break
    agent_alive
    [ "$SECONDS" -lt "$deadline" ] || die "the agent did not report command $id within an hour"
  done
  c2=$(child_ticks "$agent_pid")
  own2=$(cpu_ticks)
  [ "$(jq -r '.results[0].report.status' <<<"$c")" = "done" ] ||
    die "run-now failed: $(jq -c '.results[0].report' <<<"$c")"
  job=$(ctl "$control/jobs?client=current" | jq -c --arg s "$sid" '[.jobs[] | select(.storageId == $s)] | last')
  [ "$(jq -r '.end.status' <<<"$job")" = ok ] || die "job on $sid did not end ok: $job"
  created=$(ms_of "$(jq -r .createdAt <<<"$c")")
  reported=$(ms_of "$(jq -r '.results[0].at' <<<"$c")")
  # The poll that handed the command over: the first listing after it was queued.
  delivered=$(ctl "$control/requests?since=$seq_before" |
    jq -r --arg cr "$(jq -r .createdAt <<<"$c")" \
      '[.requests[] | select((.path | endswith("/_ivra/commands")) and .at >= $cr)][0].at')
  delivered=$(ms_of "$delivered")
  # The job's password fetch, the one request between the job start and restic.
  local password_at
  password_at=$(ms_of "$(ctl "$control/requests?since=$seq_before" |
    jq -r '[.requests[] | select(.path | endswith("/_ivra/password"))] | last | .at')")
  started=$(ms_of "$(jq -r .startedAt <<<"$job")")
  ended=$(ms_of "$(jq -r .endedAt <<<"$job")")
  local restic_end restic_start
  restic_end=$(tail -n1 "$work/restic-ends" | awk '{ printf "%.0f", int($1 * 1000) }')
  restic_start=$(tail -n1 "$work/restic-starts" | awk '{ printf "%.0f", int($1 * 1000) }')
  read -r first last < <(repo_span "$sid" "$seq_before")
  echo "$((reported - created)) $((ended - started)) $((delivered - created)) $((started - delivered))" \
    "$((reported - ended)) $(jq -r '"\(.end.stats.files_new) \(.end.stats.duration)"' <<<"$job")" \
    "$((first - started)) $((last - first)) $((ended - last)) $((c2 - c1)) $((own2 - own1))" \
    "$((password_at - started)) $((ended - restic_end)) $((restic_start - started))"
}

backup_report() {
  note "backup: making the ${size_mib} MiB tree from /dev/urandom"
  local files
  files=$(make_tree)
  # Both contenders read the tree from the page cache.
  find "$tree" -type f -exec cat {} + >/dev/null
  make_template
  agent_alive
  local r first load_r a d
  echo "round first e2e job poll pre post files restic_s lead span tail cpu own pw end rs" \
    "d_wall d_files d_restic_s d_lead d_span d_tail d_cpu load1 load5 load15" >"$work/rounds"
  for r in $(seq "$runs"); do
    # The order alternates (the agent first in odd rounds), so neither side always runs second.
    load_r=$(loadavg)
    if [ $((r % 2)) = 1 ]; then
      first=agent
      note "round $r: agent, then direct (load $load_r)"
      fresh_repo "a$r"
      a=$(agent_run "a$r")
      fresh_repo "d$r"
      d=$(direct_run "d$r")
    else
      first=direct
      note "round $r: direct, then agent (load $load_r)"
      fresh_repo "d$r"
      d=$(direct_run "d$r")
      fresh_repo "a$r"
      a=$(agent_run "a$r")
    fi
    drop_repo "a$r"
    drop_repo "d$r"
    echo "$r $first $a $d $load_r" >>"$work/rounds"
    note "round $r: agent $a; direct $d"
  done

  echo
  echo "== 2. Run-now backup vs restic run directly (${size_mib} MiB, $files files, $runs rounds) =="
  cat <<EOF
direct = wall time of: restic -r rest:<write base>/<storage>/main --cacert <CA> --tls-client-cert <client.pem>
  backup --json --tag ivra-agent -- <tree>   (the agent's own command line, its environment, output to a file)
agent, on the dev server's clock (ms):
  e2e  = run-now queued (createdAt) -> its result reported (results[0].at)
  poll = queued -> the agent's next GET /_ivra/commands (the 5 s poll, 0..5 s)
  pre  = that poll -> job started (the paths fetch and the job start); post = job end -> result reported
  job  = job started -> job ended, as the dev server recorded them (password fetch, restic, end report)
both: lead = start (agent: job start; direct: command start) -> restic's first repository request,
  span = restic's first -> last repository request, tail = last repository request -> end (agent: job end);
  restic_s = restic's own total_duration from its summary (the agent's: the duration it reported),
  cpu = restic's CPU seconds (user+sys of the reaped child), own = the agent's own CPU seconds meanwhile,
  pw = job start -> the agent's password fetch (the one request between the job start and restic),
  end = restic's exit (the wrapper's pidfd of restic turning readable, restic's own teardown left
  out) -> the job's end at the server: the time the agent adds after restic (seeing the end, the
  end report),
  rs = the job's start at the server -> restic's start (the wrapper's first instruction, i.e. the
  agent's spawn done; the wrapper's own fork and exec of restic left out): the time the agent adds
  before restic (the password fetch, the spawn)
fairness: every run writes into its own copy of one empty repository (same key and key-derivation cost,
  nothing to deduplicate against) with restic's cache emptied before it; the tree is read once before
  the first round so both read it from the page cache; the order alternates from round to round; the
  bench itself only runs one curl a second while the agent's job runs.
EOF
  if [ "$on_tmpfs" = 1 ]; then
    echo "storage: the work folder (tree, repositories, restic's cache) is on tmpfs ($work)"
  else
    echo "storage: the work folder is on disk ($work); sync before every run"
  fi
  echo "round first  | agent: e2e  poll  pre post   job   pw lead  span tail  end   rs restic_s   cpu  own | direct: wall lead  span tail restic_s   cpu | files a/d | load"
  awk -v hz="$hz" 'NR == 1 { for (i = 1; i <= NF; i++) h[$i] = i; next }
    { printf "%5d %-6s | %11d %5d %4d %4d %5d %4d %4d %5d %4d %4d %4d %8.2f %5.2f %4.2f | %12d %4d %5d %4d %8.2f %5.2f | %4s/%-4s | %s %s %s\n",
        $h["round"], $h["first"], $h["e2e"], $h["poll"], $h["pre"], $h["post"], $h["job"], $h["pw"], $h["lead"],
        $h["span"], $h["tail"], $h["end"], $h["rs"], $h["restic_s"], $h["cpu"] / hz, $h["own"] / hz,
        $h["d_wall"], $h["d_lead"], $h["d_span"], $h["d_tail"], $h["d_restic_s"], $h["d_cpu"] / hz,
        $h["files"], $h["d_files"], $h["load1"], $h["load5"], $h["load15"] }' "$work/rounds"
  col() { awk -v name="$1" 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == name) c = i; next } { print $c }' "$work/rounds" | median; }
  local e2e job poll direct e2e_np ra rd lead_a lead_d span_a span_d tail_a tail_d cpu_a cpu_d pw
  e2e=$(col e2e); job=$(col job); poll=$(col poll); direct=$(col d_wall)
  e2e_np=$(awk 'NR == 1 { for (i = 1; i <= NF; i++) h[$i] = i; next } { print $h["e2e"] - $h["poll"] }' "$work/rounds" | median)
  ra=$(col restic_s); rd=$(col d_restic_s)
  lead_a=$(col lead); span_a=$(col span); tail_a=$(col tail); pw=$(col pw)
  lead_d=$(col d_lead); span_d=$(col d_span); tail_d=$(col d_tail)
  cpu_a=$(col cpu); cpu_d=$(col d_cpu)
  local end_a end_min end_max rs_a rs_min rs_max
  end_a=$(col end)
  rs_a=$(col rs)
  read -r rs_min rs_max < <(awk 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == "rs") c = i; next }
    { if (min == "" || $c < min) min = $c; if ($c > max) max = $c } END { print min, max }' "$work/rounds")
  read -r end_min end_max < <(awk 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == "end") c = i; next }
    { if (min == "" || $c < min) min = $c; if ($c > max) max = $c } END { print min, max }' "$work/rounds")
  awk -v e="$e2e" -v j="$job" -v p="$poll" -v n="$e2e_np" -v d="$direct" -v ra="$ra" -v rd="$rd" \
    -v la="$lead_a" -v ld="$lead_d" -v sa="$span_a" -v sd="$span_d" -v ta="$tail_a" -v td="$tail_d" \
    -v ca="$cpu_a" -v cd="$cpu_d" -v pw="$pw" -v hz="$hz" \
    -v ea="$end_a" -v emin="$end_min" -v emax="$end_max" -v rsa="$rs_a" -v smin="$rs_min" -v smax="$rs_max" 'BEGIN {
    printf "medians: direct %d ms; agent job %d ms, e2e %d ms, poll delay %d ms, e2e without the poll delay %d ms\n", d, j, e, p, n
    printf "  lead/span/tail: agent %d/%d/%d ms (password fetch at %d ms), direct %d/%d/%d ms\n", la, sa, ta, pw, ld, sd, td
    printf "  restic: %.2f s (own total_duration) and %.2f s CPU under the agent, %.2f s and %.2f s CPU run directly\n", ra, ca / hz, rd, cd / hz
    printf "added by the agent after restic exited (end): median %d ms, %d..%d ms  [goal 0..2 ms: %s]\n", ea, emin, emax, (emin >= 0 && emax <= 2 ? "met" : "MISSED")
    printf "added by the agent between the job start and restic (rs): median %d ms, %d..%d ms  [target <= 10 ms: %s]\n", rsa, smin, smax, (smax <= 10 ? "met" : "MISSED")
    printf "ratio job/direct: %.3f  [target <= 1.03: %s]\n", j / d, (j / d <= 1.03 ? "met" : "MISSED")
    printf "ratio e2e/direct: %.3f  [target <= 1.03: %s]; without the poll delay %.3f\n", e / d, (e / d <= 1.03 ? "met" : "MISSED"), n / d }'
  echo "agent after the backups: VmHWM $(status_kb VmHWM) kB, VmRSS $(status_kb VmRSS) kB, threads $(status_kb Threads)"
}

# ---------------------------------------------------------------------------------------------
# 3. listdir of a large folder

listdir_report() {
  local big=$work/big
  note "listdir: making $entries subfolders and $entries files in $big"
  mkdir -p "$big"
  (cd "$big" && seq -f "folder-with-a-longer-name-%06g" "$entries" | xargs mkdir &&
    seq -f "file-%06g.txt" "$entries" | xargs touch)
  # The agent has been up a while (start-up and first polls are over): its resident size now is
  # its idle size, and its high-water mark so far is start-up's.
  sleep 12
  local rss_before hwm_before id state_json rss_after hwm_after report_bytes t0 t1
  rss_before=$(status_kb VmRSS); hwm_before=$(status_kb VmHWM)
  t0=$(now_ms)
  id=$(ctl "$control/clients/current/commands" \
    -d "$(jq -nc --arg p "$big" '{command: "listdir", params: {path: $p}}')" | jq -r .id)
  for _ in $(seq 600); do
    state_json=$(ctl "$control/commands/$id")
    [ "$(jq -r .state <<<"$state_json")" = reported ] && break
    agent_alive
    sleep 0.2
  done
  [ "$(jq -r .state <<<"$state_json")" = reported ] || die "the listdir was not reported in 120 s"
  t1=$(now_ms)
  report_bytes=$(jq -c '.results[0].report.result' <<<"$state_json" | wc -c)
  sleep 2
  rss_after=$(status_kb VmRSS); hwm_after=$(status_kb VmHWM)
  echo
  echo "== listdir of $entries subfolders and $entries files"
  echo "report: $((report_bytes / 1024)) KiB of JSON, $(jq '.results[0].report.result.dirs | length' <<<"$state_json") folders, reported $((t1 - t0)) ms after queueing (poll delay included)"
  awk -v b="$rss_before" -v h0="$hwm_before" -v h="$hwm_after" -v a="$rss_after" -v r="$report_bytes" 'BEGIN {
    printf "agent RSS: before %.1f MiB (high-water mark so far %.1f MiB), peak %.1f MiB, after %.1f MiB\n", b / 1024, h0 / 1024, h / 1024, a / 1024
    printf "peak above idle: %.1f MiB = %.2f x the report; after - before: %.1f MiB\n", (h - b) / 1024, (h - b) * 1024 / r, (a - b) / 1024 }'
}

# ---------------------------------------------------------------------------------------------
# 4. Long jobs: the loop answers while a backup runs; the cost of restic's progress lines

queue_command() {  # JSON of the command -> its id
  ctl "$control/clients/current/commands" -d "$1" | jq -r .id
}
wait_reported() {  # id, seconds -> the command's record once reported
  local c deadline=$((SECONDS + $2))
  while :; do
    c=$(ctl "$control/commands/$1")
    [[ "$c" == *'"state":"reported"'* ]] && { echo "$c"; return 0; }
    agent_alive
    [ "$SECONDS" -lt "$deadline" ] || die "command $1 was not reported within $2 s"
    sleep 0.02
  done
}
# The first listing the agent fetched at or after a moment (RFC 3339 of the dev server).
listing_after() {  # createdAt, request-log position -> epoch ms
  ms_of "$(ctl "$control/requests?since=$2" |
    jq -r --arg cr "$1" '[.requests[] | select((.path | endswith("/_ivra/commands")) and .at >= $cr)][0].at')"
}

longjobs_report() {
  [ -n "$(ls -A "$tree" 2>/dev/null)" ] || { note "long jobs: making the ${size_mib} MiB tree"; make_tree >/dev/null; }
  [ -f "$repos_dir/$client_id/tpl/main/config" ] || make_template
  local slow_kib=$((size_mib * 1024 / (listdirs * 6 + 15)))
  [ "$slow_kib" -ge 1 ] || slow_kib=1
  fresh_repo slow
  echo "--limit-upload $slow_kib" >"$work/restic-extra"
  local starts_before seq_before run_id i id c created delivered reported during=0
  starts_before=$(wc -l <"$work/restic-starts")
  seq_before=$(last_seq)
  note "long jobs: a run-now backup of ${size_mib} MiB held to $slow_kib KiB/s, $listdirs listdirs meanwhile"
  run_id=$(queue_command "$(jq -nc '{command: "run-now", params: {cycle: "day", storageId: "slow"}}')")
  local deadline=$((SECONDS + 120))
  while [ "$(wc -l <"$work/restic-starts")" -le "$starts_before" ]; do
    agent_alive
    [ "$SECONDS" -lt "$deadline" ] || die "restic did not start for the run-now within 120 s"
    sleep 0.05
  done
  : >"$work/listdirs"
  for i in $(seq "$listdirs"); do
    id=$(queue_command "$(jq -nc --arg p "$tree" '{command: "listdir", params: {path: $p}}')")
    c=$(wait_reported "$id" 3600)
    # Answered while the backup still ran: the run-now had no report yet.
    [[ "$(ctl "$control/commands/$run_id")" == *'"state":"reported"'* ]] || during=$((during + 1))
    created=$(ms_of "$(jq -r .createdAt <<<"$c")")
    reported=$(ms_of "$(jq -r '.results[0].at' <<<"$c")")
    delivered=$(listing_after "$(jq -r .createdAt <<<"$c")" "$seq_before")
    echo "$((reported - created)) $((reported - delivered))" >>"$work/listdirs"
    note "listdir $i: $((reported - created)) ms after queueing, $((reported - delivered)) ms after the listing"
  done
  c=$(wait_reported "$run_id" 3600)
  rm -f "$work/restic-extra"
  drop_repo slow
  local q_med q_min q_max l_med l_min l_max
  q_med=$(cut -d' ' -f1 "$work/listdirs" | median)
  read -r q_min q_max < <(cut -d' ' -f1 "$work/listdirs" | sort -n | sed -n '1p;$p' | paste -sd' ')
  l_med=$(cut -d' ' -f2 "$work/listdirs" | median)
  read -r l_min l_max < <(cut -d' ' -f2 "$work/listdirs" | sort -n | sed -n '1p;$p' | paste -sd' ')
  [ -n "$q_max" ] || q_max=$q_min
  [ -n "$l_max" ] || l_max=$l_min

  # The cost of progress lines: the same job with no status lines and with $lines of them, as
  # restic writes them (with two current files), the agent's own CPU from the order to the report.
  local with=$work/progress-lines.json without=$work/no-progress-lines.json
  local summary='{"message_type":"summary","files_new":1,"files_changed":0,"data_added":1,"total_duration":1,"snapshot_id":"0123456789abcdef"}'
  echo "$summary" >"$without"
  awk -v n="$lines" -v s="$summary" -v dir="$tree" 'BEGIN {
    for (i = 1; i <= n; i++)
      printf "{\"message_type\":\"status\",\"seconds_elapsed\":%d,\"seconds_remaining\":%d,\"percent_done\":%.6f,\"total_files\":80000,\"files_done\":%d,\"total_bytes\":306016419840,\"bytes_done\":%d,\"error_count\":0,\"current_files\":[\"%s/d3/f%d.bin\",\"%s/d4/f%d.bin\"]}\n", i / 10, n - i, i / n, i * 80000 / n, i * 1530082, dir, i, dir, i + 1
    print s }' >"$with"
  ctl "$control/storages/fake" -d '{}' >/dev/null
  local round own1 own2 base_ticks=() line_ticks=()
  for round in 1 2 3; do
    for kind in without with; do
      [ "$kind" = with ] && echo "$with" >"$work/restic-fake-output" || echo "$without" >"$work/restic-fake-output"
      own1=$(cpu_ticks)
      id=$(queue_command "$(jq -nc '{command: "run-now", params: {cycle: "day", storageId: "fake"}}')")
      c=$(wait_reported "$id" 600)
      own2=$(cpu_ticks)
      [ "$(jq -r '.results[0].report.status' <<<"$c")" = done ] || die "the stand-in backup failed: $(jq -c '.results[0].report' <<<"$c")"
      if [ "$kind" = with ]; then line_ticks+=($((own2 - own1))); else base_ticks+=($((own2 - own1))); fi
    done
    note "progress lines, round $round: agent CPU ${base_ticks[-1]} ticks without, ${line_ticks[-1]} ticks with $lines lines"
  done
  rm -f "$work/restic-fake-output"
  local base_med line_med per_round
  base_med=$(printf '%s\n' "${base_ticks[@]}" | median)
  line_med=$(printf '%s\n' "${line_ticks[@]}" | median)
  # Each round's own difference, as ms per 1,000 lines, for the spread.
  per_round=$(for i in "${!line_ticks[@]}"; do echo "${line_ticks[$i]} ${base_ticks[$i]}"; done |
    awk -v n="$lines" -v hz="$hz" '{ printf "%s%.2f", sep, ($1 - $2) * 1000 / hz * 1000 / n; sep = ", " }')

  echo
  echo "== 4. Long jobs (${size_mib} MiB backup held to $slow_kib KiB/s; $listdirs listdirs; $lines status lines of $(head -c 4096 "$with" | head -n1 | wc -c) bytes)"
  echo "listdir during the backup: $during of $listdirs answered while the backup ran"
  awk -v qm="$q_med" -v qn="$q_min" -v qx="$q_max" -v lm="$l_med" -v ln="$l_min" -v lx="$l_max" 'BEGIN {
    printf "  queued -> reported: median %d ms, %d..%d ms  [goal <= one poll (5000 ms) + 100 ms: %s]\n", qm, qn, qx, (qx <= 5100 ? "met" : "MISSED")
    printf "  listing -> reported: median %d ms, %d..%d ms\n", lm, ln, lx }'
  awk -v b="$base_med" -v l="$line_med" -v n="$lines" -v hz="$hz" -v each="$per_round" 'BEGIN {
    ms = (l - b) * 1000 / hz
    printf "agent CPU per 1,000 progress lines: %.3f ms (median job %.2f s CPU with %d lines, %.2f s without; each round %s ms)  [goal < 10 ms: %s]\n", ms * 1000 / n, l / hz, n, b / hz, each, (ms * 1000 / n < 10 ? "met" : "MISSED") }'
}

case "$only" in
  longjobs) longjobs_report ;;
  idle) idle_report ;;
  backup) backup_report ;;
  listdir) listdir_report ;;
  *) idle_report; backup_report; listdir_report; longjobs_report ;;
esac
echo
echo "load average: $load_start at the start, $(loadavg) at the end; $(nproc) cores; $(restic version | cut -d' ' -f1-2)"
