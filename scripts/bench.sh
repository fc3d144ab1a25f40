#!/usr/bin/env bash
# Runs the benchmarks and prints each ratio beside its target:
#   scripts/bench.sh [build dir]   (default: build/bench, configured here)
# Extra arguments after the build dir go to the benchmark program.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-}
if [ -z "$build" ]; then
  build=build/bench
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DNVX_BUILD_TESTS=OFF -DNVX_BENCHMARKS=ON
  cmake --build "$build" -j "$(nproc)" --target nvx_benchmark startup_floor NVXMain Nalvex2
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
exit $status
