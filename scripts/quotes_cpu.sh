#!/usr/bin/env bash
# How much processor time nvx-quotes --watch takes while it waits: the view
# at a 1 s interval in a tmux terminal, over 10 s, beside a floor measured in
# the same run, the same refreshes written as data (--count, --interval 1)
# with no screen and no keyboard to watch.
# Exits non-zero when the view takes more than 1% of one core: waiting is a
# poll on the keyboard, so the only work left is ten refreshes and frames.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'EOF_USAGE'
usage: scripts/quotes_cpu.sh [BUILD_DIR]

Measures the processor time nvx-quotes --watch takes at a 1 s interval over
10 s in a tmux terminal, beside the same refreshes written as data, and
checks it against 1% of one core. Without BUILD_DIR, configures and builds
the benchmarks' Release tree, build/benchmarks; scripts/bench.sh runs this
too. Needs tmux.

Exit status: 0 when the target was met, 1 when it was missed or the run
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
  build=build/benchmarks
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DNVX_BUILD_TESTS=OFF -DNVX_BENCHMARKS=ON \
    >/dev/null
  cmake --build "$build" -j "$(nproc)" --target nvx-quotes Nalvex2 >/dev/null
fi
program=$(realpath "$build/nvx-quotes")
seconds=10
symbols="IBM CSCO INTC BRCM BORL"

# Nanoseconds the process has run on a processor, from the scheduler's own
# account (the tick-based counts in /proc/PID/stat are 10 ms coarse).
cpu_ns() { cut -d' ' -f1 "/proc/$1/schedstat"; }

socket="nvx-quotes-cpu-$$"
tmux_() { tmux -L "$socket" -f /dev/null "$@"; }
work=$(mktemp -d)
floor_pid=""
cleanup() {
  tmux_ kill-server 2>/dev/null || true
  [ -n "$floor_pid" ] && kill "$floor_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# wait_until COMMAND...: polls, up to 60 s.
wait_until() {
  local deadline=$((SECONDS + 60))
  until "$@"; do
    ((SECONDS < deadline)) || { echo "timed out waiting for: $*" >&2; exit 1; }
    sleep 0.05
  done
}

# The view, measured from its first frame on.
tmux_ new-session -d -s cpu -x 120 -y 30 "exec '$program' --watch --interval 1 $symbols"
view_pid=$(tmux_ display-message -p -t cpu '#{pane_pid}')
view_shows() { tmux_ capture-pane -p -t cpu | grep -q "$1"; }
wait_until view_shows "refreshes 1 "
view_start=$(cpu_ns "$view_pid")
sleep "$seconds"
view_ns=$(($(cpu_ns "$view_pid") - view_start))
refreshes=$(tmux_ capture-pane -p -t cpu -S 0 -E 0 | sed -n 's/.*refreshes \([0-9]*\) .*/\1/p')
tmux_ send-keys -t cpu q

# The floor, measured the same way from its first snapshot on.
"$program" --count $((seconds + 2)) --interval 1 $symbols >"$work/floor.txt" &
floor_pid=$!
wait_until grep -q '^BORL' "$work/floor.txt"
floor_start=$(cpu_ns "$floor_pid")
sleep "$seconds"
floor_ns=$(($(cpu_ns "$floor_pid") - floor_start))

awk -v view="$view_ns" -v floor="$floor_ns" -v s="$seconds" -v n="$refreshes" 'BEGIN {
  percent = view / (s * 1e9) * 100
  printf "%-48s %7.3f%%  %-8s %s\n", "nvx-quotes --watch, share of one core", percent, "<= 1%",
    (percent <= 1 ? "met" : "MISSED")
  printf "  view: %.2f ms in %d s (%d refreshes, %.3f ms each)\n", view / 1e6, s, n - 1,
    view / 1e6 / (n > 1 ? n - 1 : 1)
  printf "  floor, the same refreshes as data: %.2f ms; view / floor %.1f\n", floor / 1e6,
    (floor > 0 ? view / floor : 0)
  exit (percent <= 1 ? 0 : 1)
}'
