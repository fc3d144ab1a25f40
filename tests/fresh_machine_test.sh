#!/usr/bin/env bash
# The first thing a new user does, on a machine with nothing but CMake and a
# C++ compiler: configure, build and run NVXMain. Every library beyond them
# is hidden from CMake here, so that each tool is left out as on such a
# machine, with one line naming its Debian package; and with
# NVX_REQUIRE_TOOLS=ON the same configuration fails.
#
#   fresh_machine_test.sh SOURCE_DIR WORK_DIR CXX
set -euo pipefail
source=$1 work=$2 cxx=$3

fail() {
  echo "FAIL: $*"
  exit 1
}

rm -rf "$work"
mkdir -p "$work"
# No prefix of the machine is searched, so nothing but the compiler is found.
hidden=(-DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_IGNORE_PREFIX_PATH="/;/usr;/usr/local")

cmake -S "$source" -B "$work/tree" "${hidden[@]}" >"$work/configure.txt" 2>&1 ||
  fail "the configuration failed: $(cat "$work/configure.txt")"
for line in \
  "-- NVX: nvx-provider-check left out: no CLI11 (Debian package libcli11-dev)" \
  "-- NVX: nvx-quotes left out: no CLI11 (Debian package libcli11-dev), no nlohmann/json (Debian package nlohmann-json3-dev), no wide ncurses (Debian package libncurses-dev)" \
  "-- NVX: the test suite left out: no GoogleTest (Debian package libgtest-dev)"; do
  grep -qxF -- "$line" "$work/configure.txt" || fail "no line '$line' in: $(cat "$work/configure.txt")"
done
cmake --build "$work/tree" -j 4 >"$work/build.txt" 2>&1 ||
  fail "the build failed: $(tail -n 40 "$work/build.txt")"
"$work/tree/NVXMain" >"$work/NVXMain.txt" || fail "NVXMain failed: $(cat "$work/NVXMain.txt")"
first=$(head -n 2 "$work/NVXMain.txt")
[ "$first" = $'Hello World!\nIBM = 289.190000' ] || fail "NVXMain printed: $first"
for tool in nvx-provider-check nvx-quotes; do
  [ ! -e "$work/tree/$tool" ] || fail "$tool was built, though left out"
done

if cmake -S "$source" -B "$work/required" "${hidden[@]}" -DNVX_REQUIRE_TOOLS=ON \
     >"$work/required.txt" 2>&1; then
  fail "NVX_REQUIRE_TOOLS=ON configured without the tools' libraries"
fi
# CMake wraps an error's lines.
errors=$(tr -s ' \n' '  ' <"$work/required.txt")
for package in libcli11-dev nlohmann-json3-dev libncurses-dev libgtest-dev; do
  grep -qF "(Debian package $package)" <<<"$errors" ||
    fail "NVX_REQUIRE_TOOLS=ON did not name $package: $(cat "$work/required.txt")"
done
echo "the core configured, built and ran with every tool left out"
