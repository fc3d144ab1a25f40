#!/usr/bin/env bash
# Runs the benchmarks and prints each ratio beside its target; see usage.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'EOF_USAGE'
usage: scripts/bench.sh [BUILD_DIR [BENCHMARK_ARGUMENTS...]]

Runs nvx_benchmark (Google Benchmark), counts the instructions of each hot
path and its floor (nvx_instructions) and of a whole NVXMain run with
callgrind, compares nvx-quotes' CSV with the same calls and CSV from C
(bench/quotes_csv.sh), and measures the processor time of nvx-quotes --watch
(scripts/quotes_cpu.sh, where tmux is installed), printing each figure's
ratio to its floor beside its target.

Without BUILD_DIR, configures and builds a Release tree of its own,
build/benchmarks, and runs there. With BUILD_DIR, runs in that existing
tree as built (the target run_benchmarks does this). Arguments after
BUILD_DIR go to nvx_benchmark (e.g. --benchmark_min_time=0.05).

Exit status: 0 when every target was met, 1 when one was missed or a run
failed, 2 on a wrong command line.
EOF_USAGE
}
case ${1:-} in
-h | --help)
  usage
  exit 0
  ;;
-*)
  usage >&2
  exit 2
  ;;
esac

build=${1:-}
if [ -z "$build" ]; then
  # A tree of its own: the README's build tree keeps its own benchmark
  # providers in build/bench.
  build=build/benchmarks
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DNVX_BUILD_TESTS=OFF -DNVX_BENCHMARKS=ON
  cmake --build "$build" -j "$(nproc)" --target nvx_benchmark nvx_instructions startup_floor \
    NVXMain Nalvex2 nvx-quotes quotes_floor
fi
shift || true

status=0
# The bridge's benchmarks run in a process of their own, as small as a
# program that uses a bridge: by the end of the others the process holds
# hundreds of megabytes, and every fork, and so every sandbox's start,
# costs several times more. A filter of the caller's runs once, as given.
bridge='Bridged|PipeRoundTrip|ProcessStartFloor|RestartAfterCrash'
case " $* " in
*" --benchmark_filter="*)
  "$build/bench/nvx_benchmark" "$@" || status=1
  ;;
*)
  "$build/bench/nvx_benchmark" "--benchmark_filter=-$bridge" "$@" || status=1
  "$build/bench/nvx_benchmark" "--benchmark_filter=$bridge" --no_load_memory "$@" || status=1
  ;;
esac

# Instructions, not seconds: callgrind counts the same on a busy machine.
if command -v valgrind >/dev/null; then
  count() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
      sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
  }
  # WHAT PROGRAM FLOOR_PROGRAM TARGET [RUNS]: the ratio of two counts, per
  # run of a path when RUNS is given; a target of "-" is only reported.
  ratio() {
    awk -v what="$1" -v p="$2" -v f="$3" -v target="$4" -v runs="${5:-1}" 'BEGIN {
      if (p <= 0 || f <= 0) {
        printf "%-50s   failed: no instruction count\n", what
        exit 1
      }
      r = p / f
      met = target == "-" || r <= target
      printf "%-50s %8.2f  %-8s %s\n", what, r,
        (target == "-" ? "" : "<= " target), (target == "-" ? "" : met ? "met" : "MISSED")
      printf "  %.0f instructions a run, floor %.0f\n", p / runs, f / runs
      exit !met
    }'
  }
  printf "\n%-50s %8s  %-8s\n" "ratio (instructions, callgrind)" measured target
  # Each path and its floor counted inside Measure() alone (bench/instructions.cpp).
  path_ratio() {
    local what=$1 path=$2 floor=$3 target=$4 runs=$5 counted floor_counted
    counted=$(count --toggle-collect='*Measure*' "$build/bench/nvx_instructions" "$path" "$runs")
    floor_counted=$(count --toggle-collect='*Measure*' "$build/bench/nvx_instructions" "$floor" "$runs")
    ratio "$what" "$counted" "$floor_counted" "$target" "$runs"
  }
  path_ratio "QuoteValue / direct call and from_chars" QuoteValue QuoteValueFloor 1.15 20000 ||
    status=1
  path_ratio "Refresh, 5 symbols / joined list and call" Refresh/5 RefreshFloor/5 - 20000 || status=1
  path_ratio "Refresh, 300 symbols / joined list and call" Refresh/300 RefreshFloor/300 - 2000 || status=1
  path_ratio "recorded quote / locked append of its record" RecordedQuote LockedAppendQuote - 2000 || status=1
  path_ratio "replayed call / reference provider's call" PlayerCall ReferenceProviderCall - 20000 || status=1
  path_ratio "recording load / finding its lines" LoadRecording LoadRecordingFloor - 1 || status=1
  program=$(count "$build/NVXMain")
  floor=$(count "$build/startup_floor")
  ratio "NVXMain run / floor" "$program" "$floor" 1.2 || status=1
else
  echo "instruction counts skipped: no valgrind"
fi

bench/quotes_csv.sh "$build" || status=1

if command -v tmux >/dev/null; then
  scripts/quotes_cpu.sh "$build" || status=1
else
  echo "live view processor time skipped: no tmux"
fi
exit $status
