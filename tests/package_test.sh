#!/usr/bin/env bash
# The installed package, tested as its users meet it. One step per test:
#
#   package_test.sh STEP BUILD_DIR SOURCE_DIR WORK_DIR [WIN32_BUILD_DIR]
#
# install: installs BUILD_DIR into WORK_DIR/installed and moves the whole
# prefix to WORK_DIR/moved; the steps after it use the moved prefix only.
# NVX_CONSUMER_CXX and NVX_CONSUMER_FLAGS give the consumer's compiler and
# flags (those of the build under test). Exit 77 means skipped.
set -euo pipefail
step=$1 build=$2 source=$3 work=$4
cxx=${NVX_CONSUMER_CXX:-c++}
flags=${NVX_CONSUMER_FLAGS:-}
moved=$work/moved
consumer_expected=$'IBM = 3.250000\nCSCO = 4.250000'

skip() {
  echo "skipped: $*"
  exit 77
}

# The program's output must be the build tree's, line for line.
same_as_build() {
  diff <("$build/NVXMain") <("$@" | tr -d '\r')
}

consumer_prints() {
  local output
  output=$(cd "$1" && ./consumer)
  [ "$output" = "$consumer_expected" ] || { echo "consumer printed: $output"; exit 1; }
}

configure_consumer() {
  local tree=$1
  shift
  rm -rf "$tree"
  cmake -S "$source/tests/consumer" -B "$tree" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_CXX_FLAGS="$flags" "$@"
  cmake --build "$tree" -j 4
}

case $step in
install)
  rm -rf "$work"
  mkdir -p "$work"
  cmake --install "$build" --prefix "$work/installed"
  mv "$work/installed" "$moved"
  ;;
run)
  same_as_build "$moved/bin/NVXMain"
  # A session recorded and replayed with the installed recorder and player.
  session=$work/session
  rm -rf "$session"
  mkdir -p "$session/record" "$session/replay"
  cp "$moved/bin/NVXMain" "$moved/lib/nvx/recorder/Nalvex2.dll" "$session/record/"
  cp "$moved/bin/NVXMain" "$moved/lib/nvx/player/Nalvex2.dll" "$session/replay/"
  (cd "$session/record" &&
    NVX_RECORD_PROVIDER="$moved/bin/Nalvex2.dll" NVX_RECORDING=../session.txt ./NVXMain >/dev/null)
  same_as_build env NVX_RECORDING="$session/session.txt" "$session/replay/NVXMain"
  ;;
find-package)
  configure_consumer "$work/find-package" -DCMAKE_PREFIX_PATH="$moved"
  consumer_prints "$work/find-package"
  ;;
add-subdirectory)
  configure_consumer "$work/add-subdirectory" -DNVX_SOURCE_DIR="$source"
  consumer_prints "$work/add-subdirectory"
  ;;
pkg-config)
  command -v pkg-config >/dev/null || skip "no pkg-config"
  tree=$work/pkg-config
  rm -rf "$tree" && mkdir -p "$tree"
  cflags=$(PKG_CONFIG_PATH=$moved/lib/pkgconfig pkg-config --cflags nvx)
  libs=$(PKG_CONFIG_PATH=$moved/lib/pkgconfig pkg-config --libs nvx)
  # shellcheck disable=SC2086
  "$cxx" -std=c++17 $flags $cflags "$source/tests/consumer/consumer.cpp" $libs -o "$tree/consumer"
  # shellcheck disable=SC2086
  "$cxx" -std=c++17 $flags -shared -fPIC $cflags "$source/tests/consumer/consumer_provider.cpp" \
    -o "$tree/Nalvex2.dll"
  consumer_prints "$tree"
  ;;
tgz)
  rm -rf "$work" && mkdir -p "$work"
  cpack -G TGZ --config "$build/CPackConfig.cmake" -B "$work" >/dev/null
  tar -xzf "$work"/nvx-*.tar.gz -C "$work"
  same_as_build "$work"/nvx-*/bin/NVXMain
  ;;
deb)
  command -v dpkg-deb >/dev/null || skip "no dpkg-deb"
  rm -rf "$work" && mkdir -p "$work"
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >/dev/null
  package=$(echo "$work"/*.deb)
  [ -n "$(dpkg-deb -f "$package" Maintainer)" ] && [ -n "$(dpkg-deb -f "$package" Description)" ]
  # Extracted, never installed on the machine that tests it.
  dpkg-deb -x "$package" "$work/root"
  same_as_build "$work/root/usr/bin/NVXMain"
  ;;
zip)
  win32=$5
  rm -rf "$work" && mkdir -p "$work"
  cpack -G ZIP --config "$win32/CPackConfig.cmake" -B "$work" >/dev/null
  (cd "$work" && cmake -E tar xf nvx-*-win32.zip)
  folder=$(echo "$work"/nvx-*-win32/bin)
  [ -f "$folder/NVXMain.exe" ] && [ -f "$folder/Nalvex2.dll" ] && [ -f "$folder/nvx-provider-check.exe" ]
  same_as_build wine "$folder/NVXMain.exe"
  ;;
*)
  echo "unknown step $step" >&2
  exit 2
  ;;
esac
