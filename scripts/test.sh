#!/usr/bin/env bash
# Builds and runs the whole test suite in three trees (CMakePresets.json),
# then fuzzes, or with --quick one tree only; ends with one line that gives
# the verdict.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

usage() {
  cat <<'EOF'
usage: scripts/test.sh [--quick] [--help]

Builds and runs the test suite in three trees, each a preset of
CMakePresets.json under build/:
  strict        g++, warnings as errors; with MinGW-w64 and Wine also the
                32- and 64-bit Windows builds, tested under Wine; with
                valgrind a run of NVXMain under memcheck
  strict-clang  the same with clang, where clang++ is installed (no Windows
                build: its *_wine and *_wine64 tests are skipped by design)
  sanitize      AddressSanitizer and UndefinedBehaviorSanitizer (no Windows
                build and no memcheck: those tests are skipped by design)
then fuzzes the client and the recording parser (scripts/fuzz.sh) where
clang's libFuzzer is installed.

  --quick       one tree only, quick: strict without the Windows build, and
                no fuzzing; for a loop of change and test

Each tree's whole output goes to build/<tree>/test.log and CTest's record of
its tests to build/<tree>/junit.xml; the terminal gets a line per stage, a
progress line every 15 s, the output of every failure, one summary line per
tree and, last, the verdict:
  ALL PASSED: strict 180/0/0, ... (passed/failed/skipped), every skip by design; ...
A skip is by design when the tree's own settings turn the test off; any
other skip is named with its reason.

Environment:
  NVX_FUZZ_SECONDS  seconds of fuzzing per target (default 60)
  NVX_JOBS          parallel build and test jobs (default: the number of CPUs)

Exit status: 0 when every tree passed and fuzzing found nothing, 1 otherwise,
2 on a wrong command line.
EOF
}
quick=0
case ${1:-} in
-h | --help)
  usage
  exit 0
  ;;
--quick)
  quick=1
  ;;
"") ;;
*)
  usage >&2
  exit 2
  ;;
esac
if (($# > 1)); then
  usage >&2
  exit 2
fi

jobs=${NVX_JOBS:-$(nproc)}
fuzz_seconds=${NVX_FUZZ_SECONDS:-60}
summaries=() verdicts=()
failed=0 unplanned_skips=0

# Runs a command with its output appended to a log, and says every 15 s how
# far it has got: the build's percentage or the tests done.
run_logged() {
  local label=$1 log=$2
  shift 2
  "$@" >>"$log" 2>&1 &
  local pid=$! start=$SECONDS next=15 status
  while kill -0 "$pid" 2>/dev/null; do
    sleep 1
    if ((SECONDS - start >= next)); then
      next=$((next + 15))
      local progress
      progress=$(tail -n 200 "$log" | grep -Eo '^\[ *[0-9]+%\]|^ *[0-9]+/[0-9]+ Test' | tail -n 1 |
        sed -E 's/^\[ *([0-9]+%)\]/\1 built/; s/^ *([0-9]+)\/([0-9]+) Test/\1 of \2 tests done/')
      echo "$label: $((SECONDS - start)) s${progress:+, $progress}"
    fi
  done
  wait "$pid"
  status=$?
  return $status
}

# One line per test from CTest's JUnit record of the run:
# "<name>\t<passed|failed|skipped>\t<detail>", the detail being a skip's
# reason (the first line the test printed about it) or why CTest counts a
# test as failed when it did not run it (a missing program, a failed fixture).
# With a second argument, prints instead the output of the failed tests.
junit_results() {
  awk -v print_failures="${2:-}" '
    function unescape(text) {
      gsub(/&lt;/, "<", text); gsub(/&gt;/, ">", text); gsub(/&quot;/, "\"", text)
      gsub(/&apos;/, "\047", text); gsub(/&amp;/, "\\&", text)
      return text
    }
    function attribute(line, key,    start) {
      start = index(line, " " key "=\"")
      if (!start) return ""
      line = substr(line, start + length(key) + 3)
      return unescape(substr(line, 1, index(line, "\"") - 1))
    }
    function finish() {
      if (name == "") return
      if (outcome == "notrun" && (message ~ /^SKIP_/)) outcome = "skipped"
      else if (outcome == "run") outcome = "passed"
      else outcome = "failed"
      if (outcome == "skipped") detail = reason != "" ? reason : first
      else if (outcome == "failed") detail = message
      else detail = ""
      if (print_failures == "") printf "%s\t%s\t%s\n", name, outcome, detail
      else if (outcome == "failed") printf "---- %s%s\n%s", name, detail == "" ? "" : " (" detail ")", output
      name = ""
    }
    /^\t<testcase / { finish(); name = attribute($0, "name"); outcome = attribute($0, "status")
                      message = reason = first = output = ""; previous = ""; in_output = 0; next }
    /^\t\t<(skipped|failure) / { message = attribute($0, "message"); next }
    /^\t\t<system-out>/ { in_output = 1; sub(/^\t\t<system-out>/, "") }
    in_output {
      done = sub(/<\/system-out>$/, "")
      line = unescape($0)
      if (!(done && line == "")) {
        output = output line "\n"
        if (first == "" && line != "" && line !~ /^(Note: Google Test filter|\[)/) first = line
        # GoogleTest: "<file>:<line>: Skipped" and the reason below it.
        if (reason == "" && previous ~ /: Skipped$/) reason = line
        previous = line
      }
      if (done) in_output = 0
      next
    }
    /^<\/testsuite>/ { finish() }
  ' "$1"
}

test_tree() {
  local preset=$1 dir=build/$1
  local log=$dir/test.log junit=$PWD/build/$1/junit.xml
  mkdir -p "$dir"
  : >"$log"
  rm -f "$junit"
  echo "$preset: configuring and building (log: $log)"
  if ! run_logged "$preset: building" "$log" cmake --preset "$preset" ||
     ! run_logged "$preset: building" "$log" cmake --build --preset "$preset" -j "$jobs"; then
    echo "$preset: the build failed; the log ends:"
    tail -n 40 "$log"
    summaries+=("$preset: the build failed (log: $log)")
    verdicts+=("$preset build failed")
    failed=1
    return
  fi
  echo "$preset: testing"
  run_logged "$preset: testing" "$log" ctest --preset "$preset" -j "$jobs" --output-junit "$junit"

  local results=""
  [ -s "$junit" ] && results=$(junit_results "$junit")
  local passed failed_names skipped
  passed=$(awk -F '\t' '$2 == "passed"' <<<"$results" | grep -c .)
  failed_names=$(awk -F '\t' '$2 == "failed" { print $1 }' <<<"$results" | sort)
  skipped=$(awk -F '\t' '$2 == "skipped"' <<<"$results" | sort)
  if [ -z "$results" ]; then
    failed_names="no-test-ran"
  fi

  # Skips by design: the tree's own settings turn those tests off.
  local cache=$dir/CMakeCache.txt wine=() memcheck=() other=() name reason
  while IFS=$'\t' read -r name _ reason; do
    [ -n "$name" ] || continue
    if [[ $name =~ [._]wine(64)?$ ]] && grep -q '^NVX_WINDOWS_TESTS:BOOL=OFF' "$cache"; then
      wine+=("$name")
    elif [ "$name" = program_memcheck ] && grep -q '^NVX_MEMCHECK:BOOL=OFF' "$cache"; then
      memcheck+=("$name")
    else
      other+=("$name ($reason)")
    fi
  done <<<"$skipped"
  local failures skips
  failures=$(wc -w <<<"$failed_names")
  skips=$(grep -c . <<<"$skipped")
  local line="$preset: $passed passed, $failures failed, $skips skipped"
  if ((${#wine[@]} + ${#memcheck[@]})); then
    local groups=()
    ((${#wine[@]} == 0)) || groups+=("${wine[*]} (NVX_WINDOWS_TESTS=OFF in this tree)")
    ((${#memcheck[@]} == 0)) || groups+=("${memcheck[*]} (NVX_MEMCHECK=OFF in this tree)")
    line+="; skipped by design: $(printf '%s, ' "${groups[@]}" | sed 's/, $//')"
  fi
  if ((${#other[@]})); then
    line+="; skipped, not by design: $(printf '%s, ' "${other[@]}" | sed 's/, $//')"
    unplanned_skips=$((unplanned_skips + ${#other[@]}))
  fi
  if ((failures)); then
    echo "$preset: failed: ${failed_names//$'\n'/ }"
    [ -s "$junit" ] && junit_results "$junit" failures
    line+="; FAILED: ${failed_names//$'\n'/ } (log: $log)"
    failed=1
  fi
  echo "$line"
  summaries+=("$line")
  verdicts+=("$preset $passed/$failures/$skips")
}

if ((quick)); then
  presets=(quick)
else
  presets=(strict)
  if command -v clang++ >/dev/null; then
    presets+=(strict-clang)
  else
    summaries+=("strict-clang: not run: no clang++ (Debian package clang)")
    verdicts+=("strict-clang not run (no clang++)")
  fi
  presets+=(sanitize)
fi
for preset in "${presets[@]}"; do
  test_tree "$preset"
done

if ((quick)); then
  fuzz_verdict="no fuzzing (--quick)"
else
  echo "fuzzing for $fuzz_seconds s per target"
  fuzz_log=build/fuzz.log
  mkdir -p build
  scripts/fuzz.sh "$fuzz_seconds" 2>&1 | tee "$fuzz_log"
  fuzz_status=${PIPESTATUS[0]}
  if ((fuzz_status != 0)); then
    fuzz_verdict="fuzzing FAILED (see above; log: $fuzz_log)"
    failed=1
  elif grep -q '^fuzzing skipped' "$fuzz_log"; then
    fuzz_verdict="fuzzing skipped (no libFuzzer)"
  else
    fuzz_verdict="fuzzing found nothing"
    summaries+=("$(grep '^fuzzing .* runs in ' "$fuzz_log")")
  fi
fi

echo
echo "== summary"
printf '%s\n' "${summaries[@]}"
counts=$(printf '%s, ' "${verdicts[@]}")
counts="${counts%, } (passed/failed/skipped)"
if ((failed)); then
  echo "FAILED: $counts; $fuzz_verdict"
  exit 1
elif ((unplanned_skips)); then
  echo "PASSED, with $unplanned_skips skips not by design (named above): $counts; $fuzz_verdict"
else
  echo "ALL PASSED: $counts, every skip by design; $fuzz_verdict"
fi
