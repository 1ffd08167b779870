#!/usr/bin/env bash
# Builds the libFuzzer targets (preset `fuzz`, clang with ASan + UBSan) and runs them.
#
#   scripts/fuzz.sh --ci                 every target over its corpus plus a bounded number of new
#                                        inputs (IVRA_FUZZ_RUNS, default 4000); fails on any crash,
#                                        leak, timeout or sanitizer report
#   scripts/fuzz.sh [TARGET] [SECONDS]   a campaign: each target (or the one named) for SECONDS
#                                        (default 600), one after the other, at nice 19; prints
#                                        executions, coverage and crashes per target
#   scripts/fuzz.sh --merge TARGET       adds to the checked-in corpus the campaign inputs that
#                                        reach the most edges it does not (at most 30)
#   scripts/fuzz.sh --list               the target names
#
# Campaign inputs go to build/fuzz/campaign/<target>/, never into tests/fuzz/corpus/; crashing
# inputs to build/fuzz/artifacts/<target>/. See tests/fuzz/README.md.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/fuzz
corpus=tests/fuzz/corpus
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

targets() { ls "$corpus"; }

build_targets() {
  if [ ! -f "$build/build.ninja" ]; then
    cmake --preset fuzz >/dev/null
  fi
  cmake --build --preset fuzz
}

# The last "cov: N ft: M" libFuzzer printed, as "N M".
coverage_of() {
  grep -Eo 'cov: [0-9]+ ft: [0-9]+' "$1" | tail -n 1 | awk '{print $2, $4}'
}

# Crashing inputs (crash, leak, out-of-memory, timeout); slow units are kept but not counted.
crashes_in() {
  find "$1" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'oom-*' -o -name 'timeout-*' \) |
    wc -l
}

executions_of() {
  grep -Eo 'stat::number_of_executed_units: [0-9]+' "$1" | tail -n 1 | awk '{print $2}'
}

run_ci() {
  local runs="${IVRA_FUZZ_RUNS:-4000}" seed="${IVRA_FUZZ_SEED:-1}" failed=()
  local scratch
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' RETURN
  for t in $(targets); do
    mkdir -p "$scratch/$t" "$build/artifacts/$t" "$build/logs"
    local log="$build/logs/ci-$t.log" start=$SECONDS
    # New inputs land in the scratch folder (first), the checked-in corpus is only read.
    if "$build/tests/fuzz/fuzz_$t" -runs="$runs" -seed="$seed" -timeout=20 -rss_limit_mb=2048 \
      -malloc_limit_mb=256 -print_final_stats=1 -artifact_prefix="$build/artifacts/$t/" \
      "$scratch/$t" "$corpus/$t" >"$log" 2>&1; then
      read -r cov ft <<<"$(coverage_of "$log")"
      printf '%-14s ok      %8s execs  cov %5s  ft %6s  %4ss\n' "$t" "$(executions_of "$log")" \
        "$cov" "$ft" "$((SECONDS - start))"
    else
      printf '%-14s FAILED  (log: %s)\n' "$t" "$log"
      grep -E 'ERROR: |property failed|runtime error|SUMMARY' "$log" | head -n 5 || true
      failed+=("$t")
    fi
  done
  if ((${#failed[@]})); then
    echo "fuzz: failing targets: ${failed[*]}"
    return 1
  fi
}

run_campaign() {
  local only="$1" seconds="$2"
  printf '%-14s %12s %7s %8s %8s\n' target executions cov ft crashes
  for t in $(targets); do
    [ -n "$only" ] && [ "$only" != "$t" ] && continue
    mkdir -p "$build/campaign/$t" "$build/artifacts/$t" "$build/logs"
    local log="$build/logs/campaign-$t.log"
    local before
    before=$(crashes_in "$build/artifacts/$t")
    # A crash ends the campaign of its target; the summary line says so. libFuzzer's timeout is
    # wall-clock time, and a process at nice 19 on a busy machine can wait that long for a core:
    # the campaign's bound is generous (IVRA_FUZZ_TIMEOUT), and a timeout is re-run alone to
    # tell a hang from starvation.
    nice -n 19 "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" \
      -timeout="${IVRA_FUZZ_TIMEOUT:-300}" \
      -rss_limit_mb=2048 -malloc_limit_mb=256 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$t/" \
      "$build/campaign/$t" "$corpus/$t" >"$log" 2>&1 || true
    local after
    after=$(crashes_in "$build/artifacts/$t")
    read -r cov ft <<<"$(coverage_of "$log")"
    printf '%-14s %12s %7s %8s %8s\n' "$t" "$(executions_of "$log")" "$cov" "$ft" \
      "$((after - before))"
  done
  echo "logs: $build/logs/campaign-*.log; crashing inputs: $build/artifacts/<target>/"
}

# The campaign inputs worth keeping, one path a line, from the control file of a libFuzzer merge
# (a count of files, a count in the first folder, the paths, then per file "COV <index> <edge>..."
# naming only the edges no file before it reached, the corpus's own files going first): those
# that reached new edges, most first, at most $2 of them.
pick_inputs() {
  awk -v first="$3" '
    NR == 1 { files = $1; next }
    NR == 2 { next }
    NR <= files + 2 { path[NR - 3] = $0; next }
    $1 == "COV" && NF > 2 && index(path[$2], first) != 1 { print NF - 2, path[$2] }
  ' "$1" | sort -k1,1nr | awk -v most="$2" 'NR <= most' | cut -d' ' -f2-
}

run_merge() {
  local t="$1" most="${IVRA_FUZZ_MERGE_MAX:-30}"
  [ -d "$build/campaign/$t" ] || { echo "no campaign inputs for $t" >&2; exit 2; }
  local scratch
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' RETURN
  # The merge runs on a copy of the corpus, which it reads first; what it would add is chosen here.
  cp -r "$corpus/$t" "$scratch/corpus"
  local before
  before=$(ls "$corpus/$t" | wc -l)
  # Edges only (no hit counts), and at most IVRA_FUZZ_MERGE_MAX inputs (default 30), those adding
  # the most edges: the corpus stays a few dozen small files.
  "$build/tests/fuzz/fuzz_$t" -merge=1 -use_counters=0 -timeout=300 \
    -merge_control_file="$scratch/control" "$scratch/corpus" "$build/campaign/$t" \
    >"$build/logs/merge-$t.log" 2>&1
  pick_inputs "$scratch/control" "$most" "$scratch/corpus/" | while read -r f; do
    cp "$f" "$corpus/$t/"
  done
  echo "$t: $before -> $(ls "$corpus/$t" | wc -l) corpus files ($(du -sh "$corpus/$t" | cut -f1))"
}

case "${1:-}" in
  --ci)
    build_targets
    run_ci
    ;;
  --merge)
    [ -n "${2:-}" ] || { echo "usage: $0 --merge TARGET" >&2; exit 2; }
    build_targets
    run_merge "$2"
    ;;
  --list)
    targets
    ;;
  -h | --help)
    sed -n '2,15p' "$0"
    ;;
  *)
    only="${1:-}"
    if [ -n "$only" ] && [ "$only" != all ] && [ ! -d "$corpus/$only" ]; then
      echo "unknown target $only; targets: $(targets | tr '\n' ' ')" >&2
      exit 2
    fi
    [ "$only" = all ] && only=""
    build_targets
    run_campaign "$only" "${2:-600}"
    ;;
esac
