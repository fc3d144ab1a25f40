#!/usr/bin/env bash
# Runs the benchmarks and prints each ratio beside its target; see usage.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'EOF_USAGE'
usage: scripts/bench.sh [BUILD_DIR [BENCHMARK_ARGUMENTS...]]

Runs nvx_benchmark (Google Benchmark), counts the instructions of a whole
NVXMain run with callgrind, compares nvx-quotes' CSV with the same calls
and CSV from C (bench/quotes_csv.sh), and measures the processor time of
nvx-quotes --watch (scripts/quotes_cpu.sh, where tmux is installed),
printing each figure's ratio to its floor beside its target.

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
  cmake --build "$build" -j "$(nproc)" --target nvx_benchmark startup_floor NVXMain Nalvex2 \
    nvx-quotes quotes_floor
fi
shift || true

status=0
"$build/bench/nvx_benchmark" "$@" || status=1

# Instructions, not seconds: callgrind counts the same on a busy machine.
if command -v valgrind >/dev/null; then
  count() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" 2>&1 >/dev/null |
      sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
  }
  program=$(count "$build/NVXMain")
  floor=$(count "$build/startup_floor")
  awk -v p="$program" -v f="$floor" 'BEGIN {
    r = p / f
    printf "%-42s %8.2f  %-8s %s\n", "NVXMain run / floor (instructions)", r, "<= 1.2", (r <= 1.2 ? "met" : "MISSED")
    printf "  NVXMain %d instructions, floor %d\n", p, f
    exit (r <= 1.2 ? 0 : 1)
  }' || status=1
else
  echo "whole-run instruction count skipped: no valgrind"
fi

bench/quotes_csv.sh "$build" || status=1

if command -v tmux >/dev/null; then
  scripts/quotes_cpu.sh "$build" || status=1
else
  echo "live view processor time skipped: no tmux"
fi
exit $status
