#!/usr/bin/env bash
# Fuzzes the client for the given number of seconds (default 60), starting
# from the committed seed corpus and past findings. Fails on any finding and
# leaves it in build/fuzz/findings/; copy it into fuzz/regressions/ so that
# the test suite replays it from then on.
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
cmake --build build/fuzz -j "$(nproc)" --target client_fuzzer
rm -rf build/fuzz/work build/fuzz/findings
mkdir -p build/fuzz/work build/fuzz/findings
# libFuzzer's stream of lines goes to a log; the terminal gets one line.
log=build/fuzz/fuzz.log
if ! build/fuzz/fuzz/client_fuzzer -max_total_time="$seconds" -print_final_stats=1 \
     -artifact_prefix=build/fuzz/findings/ build/fuzz/work fuzz/corpus fuzz/regressions \
     >"$log" 2>&1; then
  tail -n 40 "$log"
  echo "fuzzing found a fault: $(ls build/fuzz/findings/* 2>/dev/null | head -n 1) (log: $log)"
  exit 1
fi
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
coverage=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
echo "fuzzing: ${runs:-?} runs in $seconds s, coverage ${coverage:-?} edges, no findings (log: $log)"
