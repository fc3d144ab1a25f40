#!/usr/bin/env bash
# Builds and runs the whole test suite in three trees (CMakePresets.json):
# with warnings as errors under g++ (with the 32-bit Windows build tested
# under Wine where MinGW-w64 and Wine are installed, and a run under
# valgrind where it is), the same under clang where it is installed, and
# under AddressSanitizer and UndefinedBehaviorSanitizer. Then fuzzes the
# client and the recording parser for NVX_FUZZ_SECONDS each (default 60)
# where clang's libFuzzer is installed.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

presets=(strict)
if command -v clang++ >/dev/null; then
  presets+=(strict-clang)
else
  echo "clang pass skipped: no clang++ (Debian package clang)"
fi
presets+=(sanitize)

for preset in "${presets[@]}"; do
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

scripts/fuzz.sh "${NVX_FUZZ_SECONDS:-60}"
