#!/usr/bin/env bash
# Fuzzes each target for the given number of seconds (default 60), starting
# from its committed corpus: the client (fuzz/corpus, and past findings in
# fuzz/regressions) and the player's recording parser
# (fuzz/recording_corpus). Fails on any finding and leaves it in
# build/fuzz/findings/; copy it into the target's corpus so that the test
# suite replays it from then on.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
  > "$probe/probe.cpp"
if ! command -v clang++ >/dev/null ||
   ! clang++ -fsanitize=fuzzer "$probe/probe.cpp" -o "$probe/probe" 2>/dev/null; then
  echo "fuzzing skipped: no clang++ with libFuzzer (Debian packages clang and libclang-rt-14-dev)"
  exit 0
fi

cmake -S . -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DNVX_BUILD_TESTS=OFF -DNVX_FUZZ=ON \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all"
cmake --build build/fuzz -j "$(nproc)" --target client_fuzzer recording_fuzzer

# fuzz <target> <committed corpus>...
fuzz() {
  local target=$1
  shift
  local work=build/fuzz/work-$target findings=build/fuzz/findings/$target/
  # libFuzzer's stream of lines goes to a log; the terminal gets one line.
  local log=build/fuzz/$target.log
  rm -rf "$work" "$findings"
  mkdir -p "$work" "$findings"
  if ! "build/fuzz/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
       -artifact_prefix="$findings" "$work" "$@" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "fuzzing $target found a fault: $(ls "$findings"* 2>/dev/null | head -n 1) (log: $log)"
    return 1
  fi
  local runs coverage
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  coverage=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  echo "fuzzing $target: ${runs:-?} runs in $seconds s, coverage ${coverage:-?} edges, no findings (log: $log)"
}

fuzz client_fuzzer fuzz/corpus fuzz/regressions
fuzz recording_fuzzer fuzz/recording_corpus
