#!/usr/bin/env bash
# Fuzzes each target for the given number of seconds, starting from its
# committed corpus; see usage below.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'EOF_USAGE'
usage: scripts/fuzz.sh [SECONDS]

Fuzzes each target for SECONDS (default 60), starting from its committed
corpus: the client (fuzz/corpus, with past findings in fuzz/regressions),
the player's recording parser (fuzz/recording_corpus) and the history
provider's CSV reader (fuzz/history_corpus). Needs clang++
with libFuzzer (Debian packages clang and libclang-rt-14-dev); without it,
says so and exits 0.

The fuzzers are built in build/fuzz (its build output in
build/fuzz/build.log); libFuzzer's own lines go to build/fuzz/<target>.log.
The terminal gets a progress line every 10 s and one result line per
target. A finding is left in build/fuzz/findings/<target>/: once fixed, copy
it into the target's corpus so that the test suite replays it from then on.

Exit status: 0 when nothing was found, 1 on a finding or a failed build,
2 on a wrong command line.
EOF_USAGE
}
case ${1:-60} in
-h | --help)
  usage
  exit 0
  ;;
*[!0-9]* | "")
  usage >&2
  exit 2
  ;;
esac
if (($# > 1)); then
  usage >&2
  exit 2
fi
seconds=${1:-60}

probe=$(mktemp -d)
fuzzer=""
# Interrupted, the running fuzzer stops too.
trap 'rm -rf "$probe"; [ -z "$fuzzer" ] || kill "$fuzzer" 2>/dev/null || true' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
  >"$probe/probe.cpp"
if ! command -v clang++ >/dev/null ||
   ! clang++ -fsanitize=fuzzer "$probe/probe.cpp" -o "$probe/probe" 2>/dev/null; then
  echo "fuzzing skipped: no clang++ with libFuzzer (Debian packages clang and libclang-rt-14-dev)"
  exit 0
fi

mkdir -p build/fuzz
build_log=build/fuzz/build.log
echo "building the fuzzers in build/fuzz (log: $build_log)"
if ! { cmake -S . -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DNVX_BUILD_TESTS=OFF -DNVX_FUZZ=ON \
         -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all" &&
       cmake --build build/fuzz -j "$(nproc)" --target client_fuzzer recording_fuzzer history_fuzzer; } \
     >"$build_log" 2>&1; then
  tail -n 40 "$build_log"
  echo "fuzzing: the build failed (log: $build_log)"
  exit 1
fi

# The runs and the coverage in libFuzzer's latest status line ("#4096 pulse
# cov: 312 ft: ...").
fuzz_status() {
  grep -a '^#[0-9]' "$1" | tail -n 1 | sed -n 's/^#\([0-9]*\).* cov: \([0-9]*\).*/\1 runs, coverage \2 edges/p'
}

# fuzz <target> <committed corpus>...
fuzz() {
  local target=$1
  shift
  local work=build/fuzz/work-$target findings=build/fuzz/findings/$target/
  # libFuzzer's stream of lines goes to a log; the terminal gets a line
  # every 10 s and the result.
  local log=build/fuzz/$target.log
  rm -rf "$work" "$findings"
  mkdir -p "$work" "$findings"
  "build/fuzz/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$findings" "$work" "$@" >"$log" 2>&1 &
  fuzzer=$!
  local start=$SECONDS next=10
  while kill -0 "$fuzzer" 2>/dev/null; do
    sleep 1
    if ((SECONDS - start >= next)); then
      next=$((next + 10))
      echo "fuzzing $target: $((SECONDS - start)) of $seconds s, $(fuzz_status "$log")"
    fi
  done
  if ! wait "$fuzzer"; then
    fuzzer=""
    tail -n 40 "$log"
    echo "fuzzing $target found a fault: $(ls "$findings"* 2>/dev/null | head -n 1) (log: $log)"
    return 1
  fi
  fuzzer=""
  local runs coverage
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  coverage=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  echo "fuzzing $target: ${runs:-?} runs in $seconds s, coverage ${coverage:-?} edges, no findings (log: $log)"
}

status=0
fuzz client_fuzzer fuzz/corpus fuzz/regressions || status=1
fuzz recording_fuzzer fuzz/recording_corpus || status=1
fuzz history_fuzzer fuzz/history_corpus || status=1
exit $status
