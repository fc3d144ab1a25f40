#!/usr/bin/env bash
# nvx-quotes --format csv --count 1000 --interval 0 on 300 symbols with a
# provider that answers at once, beside its floor, quotes_floor: the same
# calls and the same CSV from C. Prints the ratio of instructions
# (callgrind, where valgrind is installed) and of wall time (runs of the two
# interleaved, the median of the ratios), each against 1.5.
#
#   bench/quotes_csv.sh BUILD_DIR
#
# Exits non-zero when a ratio is over its target or the outputs differ.
set -euo pipefail
build=$(realpath "$1")
program=$build/nvx-quotes
floor=$build/bench/quotes_floor
provider=$build/bench/Nalvex2.dll
count=1000
symbols=$(seq -f 'S%g' 300)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

quotes() { "$program" --provider "$provider" --format csv --count "$1" --interval 0 $symbols; }
floor() { "$floor" "$provider" "$1" $symbols; }

# The same bytes but for the times.
quotes 2 | cut -d, -f2- >"$work/quotes.csv"
floor 2 | cut -d, -f2- >"$work/floor.csv"
if ! cmp -s "$work/quotes.csv" "$work/floor.csv"; then
  echo "nvx-quotes and its floor write different CSV:"
  diff "$work/quotes.csv" "$work/floor.csv" | head -5
  exit 1
fi

verdict() { # NAME RATIO DETAIL
  awk -v name="$1" -v r="$2" -v detail="$3" 'BEGIN {
    printf "%-42s %8.2f  %-8s %s\n", name, r, "<= 1.5", (r <= 1.5 ? "met" : "MISSED")
    printf "  %s\n", detail
    exit (r <= 1.5 ? 0 : 1)
  }'
}

if command -v valgrind >/dev/null; then
  count_of() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
      sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
  }
  q=$(count_of "$program" --provider "$provider" --format csv --count $count --interval 0 $symbols)
  f=$(count_of "$floor" "$provider" $count $symbols)
  verdict "nvx-quotes CSV, 300 symbols / floor (instr.)" "$(awk -v q="$q" -v f="$f" 'BEGIN { print q / f }')" \
    "nvx-quotes $q instructions, floor $f" || status=1
else
  echo "nvx-quotes CSV instruction count skipped: no valgrind"
fi

# Wall time: five pairs, each pair's order alternating.
ratios=()
seconds() { # COMMAND...: its wall time in seconds
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" 'BEGIN { print e - s }'
}
for run in 1 2 3 4 5; do
  if ((run % 2)); then
    q=$(seconds quotes $count)
    f=$(seconds floor $count)
  else
    f=$(seconds floor $count)
    q=$(seconds quotes $count)
  fi
  ratios+=("$(awk -v q="$q" -v f="$f" 'BEGIN { print q / f }')")
done
median=$(printf '%s\n' "${ratios[@]}" | sort -g | sed -n 3p)
verdict "nvx-quotes CSV, 300 symbols / floor (time)" "$median" \
  "ratios of five interleaved runs: ${ratios[*]}" || status=1
exit $status
