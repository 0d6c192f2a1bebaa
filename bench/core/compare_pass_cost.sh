#!/usr/bin/env bash
# What one mix pass costs here against what it cost at an older commit, side by
# side on the same machine:
#   bench/core/compare_pass_cost.sh OLD_COMMIT
# Builds vocari-bench of this tree (build/) and of OLD_COMMIT (a worktree of its
# own under build/, removed at the end), then runs the two binaries in turn,
# old, new, new, old, old, new..., each pinned to one core, with a warm-up round
# that is not counted. Each run reports the median of its repetitions; a
# bench's line gives, per side, the median over the rounds of those medians and their
# spread (lowest..highest), then "new - old" twice: from the two medians, and
# as the median of the per-round differences (old and new ran back to back, so
# a machine that got busier or quieter between rounds cancels out) with the
# range of those differences. Trust a difference only when it is larger than the
# spread of either side. The times are the thread's CPU time per pass, which
# leaves out the time another process held the core but not the caches it
# emptied: on a machine shared with builds and tests the spread of a full pass
# reaches tens of microseconds, far more than a few counters can cost.
# With INSTRUCTIONS=1 each bench of each binary also runs once under callgrind,
# which counts the instructions of every call to runMixPass: instructions per
# pass have no noise, so they show whether a small difference in time is real.
# A full pass bench counts the passes that settle its inputs too (52 per run of
# the bench function), so its figure is an average over both kinds of pass,
# which cost within a fraction of a percent of each other. The six-bus pass
# mixes as many frames as the wall clock gave it since the last one, and under
# callgrind a pass takes some fifty times as long, so its count grows with the
# slowdown and compares nothing; the empty pass and the full passes (whose
# clock is set back just before each pass) compare like for like.
#
# Settings (environment):
#   BENCH_CORE    the one core the benchmarks run on (default: the last one this
#                 shell may use)
#   BUILD_CORES   the cores builds run on (default: the ones this shell may use)
#   JOBS          build jobs (default 2)
#   ROUNDS        rounds per side (default 9)
#   REPETITIONS   repetitions per run (default 5)
#   MIN_TIME      --benchmark_min_time per repetition in seconds (default 0.5)
#   FILTER        --benchmark_filter (default: the empty pass, six buses, and
#                 the full pass with empty and 4-node chains)
#   OLD_BENCH     an already built vocari-bench of the old commit: no worktree
#                 is made and nothing old is built
#   INSTRUCTIONS  1 to count instructions per pass under callgrind
#   RESULTS       a folder to keep each run's JSON in (default: none kept)
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: bench/core/compare_pass_cost.sh OLD_COMMIT" >&2
  exit 2
fi
root="$(git -C "$(dirname "$0")" rev-parse --show-toplevel)"
old_rev="$(git -C "$root" rev-parse --verify "$1^{commit}")"
allowed="$(taskset -pc $$ | sed 's/.*: //')"
build_cores="${BUILD_CORES:-$allowed}"
bench_core="${BENCH_CORE:-$(python3 -c 'import os; print(max(os.sched_getaffinity(0)))')}"
jobs="${JOBS:-2}"
rounds="${ROUNDS:-9}"
repetitions="${REPETITIONS:-5}"
min_time="${MIN_TIME:-0.5}"
filter="${FILTER:-^BM_(EmptyMixPass|MixPassWritingSixBuses|FullPassSevenChannelsIntoBusAndSpeakers/chain:[04])\$}"

work="$(mktemp -d)"
old_tree=""
child=""
cleanup() {
  if [ -n "$child" ]; then kill -TERM -- "-$child" 2>/dev/null || true; fi
  if [ -n "$old_tree" ]; then git -C "$root" worktree remove --force "$old_tree" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Runs a command in a process group of its own and waits for it, so that an
# interrupted script ends what it started (a build's compilers too) and
# nothing else.
run() {
  local status=0
  setsid "$@" &
  child=$!
  wait "$child" || status=$?
  child=""
  return "$status"
}

build_bench() {
  local tree="$1"
  if [ ! -f "$tree/build/build.ninja" ]; then
    run taskset -c "$build_cores" cmake -S "$tree" -B "$tree/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  echo "[compare] building vocari-bench in $tree" >&2
  run taskset -c "$build_cores" cmake --build "$tree/build" --target vocari-bench -j "$jobs" >"$work/build.log" 2>&1 ||
    { tail -30 "$work/build.log" >&2; exit 1; }
}

build_bench "$root"
new_bench="$root/build/bin/vocari-bench"
if [ -n "${OLD_BENCH:-}" ]; then
  old_bench="$OLD_BENCH"
else
  # Under build/ so that ccache, which keys on paths below its base directory,
  # finds the objects of any earlier build of the same sources.
  old_tree="$root/build/compare-pass-cost-${old_rev:0:10}"
  git -C "$root" worktree remove --force "$old_tree" 2>/dev/null || true
  git -C "$root" worktree add --detach "$old_tree" "$old_rev" >/dev/null 2>&1
  build_bench "$old_tree"
  old_bench="$old_tree/build/bin/vocari-bench"
fi

# A run that fails leaves its round out of the figures rather than ending the comparison.
bench_run() {
  local binary="$1" out="$2" status=0
  run taskset -c "$bench_core" "$binary" --benchmark_filter="$filter" \
    --benchmark_repetitions="$repetitions" --benchmark_min_time="$min_time" \
    --benchmark_report_aggregates_only=true --benchmark_out="$out" --benchmark_out_format=json \
    >"$work/run.log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    echo "[compare] $binary failed ($status), its round is left out: $(tail -2 "$work/run.log" | tr '\n' ' ')" >&2
    rm -f "$out"
  elif [ -n "${RESULTS:-}" ]; then
    mkdir -p "$RESULTS"
    cp "$out" "$RESULTS"/
  fi
}

echo "[compare] old $old_rev, new $(git -C "$root" rev-parse HEAD)$(git -C "$root" diff --quiet HEAD || echo ' + changes'); core $bench_core, $rounds rounds" >&2
bench_run "$old_bench" "$work/warmup-old.json"
bench_run "$new_bench" "$work/warmup-new.json"
for ((r = 1; r <= rounds; ++r)); do
  echo "[compare] round $r of $rounds ($(uptime | sed 's/.*load/load/'))" >&2
  # Each side goes first every other round, so neither always inherits the other's caches.
  if ((r % 2)); then
    bench_run "$old_bench" "$work/old-$r.json"
    bench_run "$new_bench" "$work/new-$r.json"
  else
    bench_run "$new_bench" "$work/new-$r.json"
    bench_run "$old_bench" "$work/old-$r.json"
  fi
done

if [ "${INSTRUCTIONS:-0}" = 1 ]; then
  names="$(jq -r '.benchmarks[] | select(.aggregate_name == "median") | .run_name' "$work/warmup-old.json" 2>/dev/null || true)"
  for side in old new; do
    binary="${side}_bench"
    for name in $names; do
      echo "[compare] counting instructions of $name, $side side, under callgrind" >&2
      run taskset -c "$bench_core" valgrind --tool=callgrind --callgrind-out-file="$work/callgrind-$side-${name//[^A-Za-z0-9]/_}.out" \
        --dump-line=no "${!binary}" --benchmark_filter="^$name\$" \
        --benchmark_min_time=0.5 >/dev/null 2>&1 || echo "[compare] callgrind failed on $name" >&2
    done
  done
fi

python3 "$root/bench/core/compare_pass_cost_summary.py" "$work" "$rounds"
uptime
