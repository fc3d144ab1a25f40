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
build/fuzz/fuzz/client_fuzzer -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix=build/fuzz/findings/ build/fuzz/work fuzz/corpus fuzz/regressions
echo "fuzzing found nothing in $seconds seconds"
