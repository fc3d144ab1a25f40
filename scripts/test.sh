#!/usr/bin/env bash
# Builds and runs the whole test suite in three trees (CMakePresets.json),
# then fuzzes; ends with one line that gives the verdict.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

usage() {
  cat <<'EOF'
usage: scripts/test.sh [--help]

Builds and runs the test suite in three trees, each a preset of
CMakePresets.json under build/:
  strict        g++, warnings as errors; with MinGW-w64 and Wine also the
                32-bit Windows build, tested under Wine; with valgrind a run
                of NVXMain under memcheck
  strict-clang  the same with clang, where clang++ is installed (no Windows
                build: its *_wine and *_wine64 tests are skipped by design)
  sanitize      AddressSanitizer and UndefinedBehaviorSanitizer (no Windows
                build and no memcheck: those tests are skipped by design)
then fuzzes the client and the recording parser (scripts/fuzz.sh) where
clang's libFuzzer is installed.

Each tree's whole output goes to build/<tree>/test.log; the terminal gets a
line per stage, a progress line every 15 s, the output of every failure,
one summary line per tree and, last, the verdict.

Environment:
  NVX_FUZZ_SECONDS  seconds of fuzzing per target (default 60)
  NVX_JOBS          parallel build and test jobs (default: the number of CPUs)

Exit status: 0 when every tree passed and fuzzing found nothing, 1 otherwise,
2 on a wrong command line.
EOF
}
case ${1:-} in
-h | --help)
  usage
  exit 0
  ;;
"") ;;
*)
  usage >&2
  exit 2
  ;;
esac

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

# The output of each failed test, from CTest's own record of the run: the
# reason CTest gave before it (a missing program, a failed fixture) and
# what the test printed.
print_failures() {
  local record=$1
  shift
  awk -v names=" $* " '
    /^[0-9]+\/[0-9]+ Testing: / { name = $3; printing = index(names, " " name " ") > 0
                                  if (printing) { print "---- " name; printf "%s", before }
                                  before = ""; next }
    printing && /^Output:$/ { output = 1; getline; next }
    printing && /^<end of output>$/ { output = 0; printing = 0; next }
    printing && output { print; next }
    !printing && /^-+$/ { before = ""; next }
    !printing && NF && !/^"/ && !/^(Test time|Test Passed|Test Failed|Command:|Directory:)/ { before = before $0 "\n" }
  ' "$record"
}

# The first line a skipped test printed: its reason.
skip_reason() {
  awk -v name="$2" '
    /^[0-9]+\/[0-9]+ Testing: / { mine = ($3 == name); next }
    mine && /^Output:$/ { getline; getline; print; exit }
  ' "$1"
}

test_tree() {
  local preset=$1 dir=build/$1
  local log=$dir/test.log
  mkdir -p "$dir"
  : >"$log"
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
  local tests_start
  tests_start=$(($(wc -l <"$log") + 1))
  run_logged "$preset: testing" "$log" ctest --preset "$preset" -j "$jobs"

  # One result line per test: "12/80 Test #7: name ....   Passed  0.1 sec".
  local results passed failed_names skipped_names
  results=$(tail -n +"$tests_start" "$log" | grep -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: ')
  passed=$(grep -c ' Passed ' <<<"$results")
  skipped_names=$(grep '\*\*\*Skipped' <<<"$results" | awk '{print $4}' | sort)
  failed_names=$(grep -v -e ' Passed ' -e '\*\*\*Skipped' <<<"$results" | awk '{print $4}' | sort)
  if [ -z "$results" ]; then
    failed_names="no-test-ran"
  fi

  # Skips by design: the tree's own settings turn those tests off.
  local cache=$dir/CMakeCache.txt wine=() memcheck=() other=() name
  for name in $skipped_names; do
    if [[ $name == *_wine || $name == *_wine64 ]] && grep -q '^NVX_WINDOWS_TESTS:BOOL=OFF' "$cache"; then
      wine+=("$name")
    elif [ "$name" = program_memcheck ] && grep -q '^NVX_MEMCHECK:BOOL=OFF' "$cache"; then
      memcheck+=("$name")
    else
      other+=("$name ($(skip_reason "$dir/Testing/Temporary/LastTest.log" "$name"))")
    fi
  done
  local failures skips
  failures=$(wc -w <<<"$failed_names")
  skips=$(wc -w <<<"$skipped_names")
  local line="$preset: $passed passed, $failures failed, $skips skipped"
  if ((${#wine[@]} + ${#memcheck[@]})); then
    local groups=()
    ((${#wine[@]} == 0)) || groups+=("${wine[*]} (NVX_WINDOWS_TESTS=OFF in this tree)")
    ((${#memcheck[@]} == 0)) || groups+=("${memcheck[*]} (NVX_MEMCHECK=OFF in this tree)")
    line+="; skipped by design: $(printf '%s, ' "${groups[@]}" | sed 's/, $//')"
  fi
  if ((${#other[@]})); then
    line+="; skipped, not by design: ${other[*]}"
    unplanned_skips=$((unplanned_skips + ${#other[@]}))
  fi
  if ((failures)); then
    echo "$preset: failed:"
    grep -v -e ' Passed ' -e '\*\*\*Skipped' <<<"$results"
    # shellcheck disable=SC2086
    print_failures "$dir/Testing/Temporary/LastTest.log" $failed_names
    line+="; FAILED: ${failed_names//$'\n'/ } (log: $log)"
    failed=1
  fi
  echo "$line"
  summaries+=("$line")
  verdicts+=("$preset $passed/$failures/$skips")
}

presets=(strict)
if command -v clang++ >/dev/null; then
  presets+=(strict-clang)
else
  summaries+=("strict-clang: not run: no clang++ (Debian package clang)")
  verdicts+=("strict-clang not run (no clang++)")
fi
presets+=(sanitize)
for preset in "${presets[@]}"; do
  test_tree "$preset"
done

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
