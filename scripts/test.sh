#!/usr/bin/env bash
# Builds and runs the whole test suite twice: once with warnings as errors
# (with the 32-bit Windows build tested under Wine where MinGW-w64 and Wine
# are installed, and a run under valgrind where it is), and once under
# AddressSanitizer and UndefinedBehaviorSanitizer. Then fuzzes the client
# for NVX_FUZZ_SECONDS (default 60) where clang's libFuzzer is installed.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

strict="-Wall -Wextra -Werror"
cmake -S . -B build/strict -DCMAKE_CXX_FLAGS="$strict" -DNVX_WIN32_CXX_FLAGS="$strict"
cmake --build build/strict -j "$jobs"
ctest --test-dir build/strict -j "$jobs" --output-on-failure

sanitize="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B build/sanitize -DCMAKE_CXX_FLAGS="$sanitize" -DNVX_WINDOWS_TESTS=OFF \
  -DNVX_MEMCHECK=OFF
cmake --build build/sanitize -j "$jobs"
ctest --test-dir build/sanitize -j "$jobs" --output-on-failure

scripts/fuzz.sh "${NVX_FUZZ_SECONDS:-60}"
