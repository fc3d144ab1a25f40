#!/usr/bin/env bash
# The installed package, tested as its users meet it. One step per test:
#
#   package_test.sh STEP BUILD_DIR SOURCE_DIR WORK_DIR [WINDOWS_BUILD_DIR win32|win64]
#
# install: installs BUILD_DIR into WORK_DIR/installed and moves the whole
# prefix to WORK_DIR/moved; the steps after it use the moved prefix only.
# zip unpacks the ZIP of a Windows build tree, 32- or 64-bit, and runs it.
# NVX_CONSUMER_CXX and NVX_CONSUMER_FLAGS give the consumer's compiler and
# flags (those of the build under test), NVX_VERSION the project's version.
# Exit 77 means skipped.
set -euo pipefail
step=$1 build=$2 source=$3 work=$4
cxx=${NVX_CONSUMER_CXX:-c++}
flags=${NVX_CONSUMER_FLAGS:-}
version=${NVX_VERSION:?NVX_VERSION is the project version}
moved=$work/moved
consumer_expected=$'IBM = 3.250000\nCSCO = 4.250000'

skip() {
  echo "skipped: $*"
  exit 77
}

fail() {
  echo "FAIL: $*"
  exit 1
}

# The program's output must be the build tree's, line for line.
same_as_build() {
  diff <("$build/NVXMain") <("$@" | tr -d '\r')
}

# Each named file must exist under the directory, and each "!name" must not.
has_files() {
  local root=$1 file
  shift
  for file in "$@"; do
    if [[ $file == !* ]]; then
      [ ! -e "$root/${file#!}" ] || fail "$root/${file#!} should not be there"
    else
      [ -f "$root/$file" ] || fail "$root/$file is missing"
    fi
  done
}

consumer_prints() {
  local output
  output=$(cd "$1" && ./consumer) || fail "the consumer in $1 failed"
  [ "$output" = "$consumer_expected" ] || fail "the consumer printed: $output"
}

configure_consumer() {
  local tree=$1
  shift
  rm -rf "$tree"
  cmake -S "$source/tests/consumer" -B "$tree" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_CXX_FLAGS="$flags" "$@"
  cmake --build "$tree" -j 4
}

# The consumer built by hand from what pkg-config says, in a new directory:
# the shared library, the program beside it (at C++14, since it includes
# only the library's C header) and the provider.
pkg_config_consumer() {
  local tree=$1 cflags libs consumer=$source/tests/consumer
  rm -rf "$tree" && mkdir -p "$tree"
  cflags=$(pkg-config --cflags nvx)
  libs=$(pkg-config --libs nvx)
  # shellcheck disable=SC2086
  "$cxx" -std=c++17 $flags -shared -fPIC $cflags "$consumer/binding.cpp" $libs \
    -o "$tree/libconsumer_binding.so"
  # shellcheck disable=SC2086,SC2016
  "$cxx" -std=c++14 $flags "$consumer/consumer.cpp" -L"$tree" -lconsumer_binding \
    -Wl,-rpath,'$ORIGIN' -o "$tree/consumer"
  # shellcheck disable=SC2086
  "$cxx" -std=c++17 $flags -shared -fPIC $cflags "$consumer/consumer_provider.cpp" \
    -o "$tree/Nalvex2.dll"
  consumer_prints "$tree"
}

# The ZIP a Windows user unpacks and runs, from WINDOWS_BUILD_DIR: its name
# says which Windows, and the provider sits beside the program.
zip_runs() {
  local windows=$1 bits=$2 zips=$work/zips
  rm -rf "$zips" && mkdir -p "$zips"
  cpack -G ZIP --config "$windows/CPackConfig.cmake" -B "$zips" >/dev/null
  (cd "$zips" && cmake -E tar xf "nvx-$version-$bits.zip")
  local unpacked=$zips/nvx-$version-$bits
  has_files "$unpacked" bin/NVXMain.exe bin/Nalvex2.dll bin/nvx-provider-check.exe \
    bin/nvx-provider-host.exe bin/nvx-quotes.exe lib/nvx/recorder/Nalvex2.dll \
    lib/nvx/player/Nalvex2.dll lib/nvx/bridge/Nalvex2.dll lib/nvx/history/Nalvex2.dll \
    share/doc/nvx/LICENSE
  same_as_build wine "$unpacked/bin/NVXMain.exe"
}

# What every Unix install holds, relative to its prefix.
unix_layout=(bin/NVXMain bin/nvx-provider-check bin/nvx-provider-host bin/nvx-quotes
  lib/nvx/Nalvex2.dll '!bin/Nalvex2.dll' lib/nvx/recorder/Nalvex2.dll lib/nvx/player/Nalvex2.dll
  lib/nvx/bridge/Nalvex2.dll lib/nvx/history/Nalvex2.dll share/man/man1/NVXMain.1.gz share/man/man1/nvx-provider-check.1.gz
  share/man/man1/nvx-provider-host.1.gz share/man/man1/nvx-quotes.1.gz
  share/man/man5/nvx-recording.5.gz
  share/doc/nvx/README.md share/doc/nvx/copyright share/doc/nvx/changelog.gz
  include/nvx/Tnalvex.h include/nvx/ProviderContract.h lib/cmake/NVX/NVXConfig.cmake
  lib/pkgconfig/nvx.pc)

case $step in
install)
  rm -rf "$work"
  mkdir -p "$work"
  cmake --install "$build" --prefix "$work/installed"
  mv "$work/installed" "$moved"
  has_files "$moved" "${unix_layout[@]}"
  ;;
run)
  same_as_build "$moved/bin/NVXMain"
  # Started through a link from another directory, as from /usr/local/bin:
  # the provider is found from the program's real place.
  rm -rf "$work/links" && mkdir -p "$work/links"
  ln -s "$moved/bin/NVXMain" "$work/links/NVXMain"
  same_as_build "$work/links/NVXMain"
  # A session recorded and replayed with the installed recorder and player.
  session=$work/session
  rm -rf "$session"
  mkdir -p "$session/record" "$session/replay"
  cp "$moved/bin/NVXMain" "$moved/lib/nvx/recorder/Nalvex2.dll" "$session/record/"
  cp "$moved/bin/NVXMain" "$moved/lib/nvx/player/Nalvex2.dll" "$session/replay/"
  (cd "$session/record" &&
    NVX_RECORD_PROVIDER="$moved/lib/nvx/Nalvex2.dll" NVX_RECORDING=../session.txt ./NVXMain >/dev/null)
  same_as_build env NVX_RECORDING="$session/session.txt" "$session/replay/NVXMain"
  ;;
find-package)
  configure_consumer "$work/find-package" -DCMAKE_PREFIX_PATH="$moved"
  consumer_prints "$work/find-package"
  ;;
add-subdirectory)
  tree=$work/add-subdirectory
  configure_consumer "$tree" -DNVX_SOURCE_DIR="$source"
  consumer_prints "$tree"
  # Only the library targets were built: no program, provider or tool of
  # NVX's own is anywhere in its part of the tree.
  built=$(find "$tree/nvx" -path '*/CMakeFiles' -prune -o -type f \
    \( -perm -u+x -o -name '*.dll' -o -name '*.so' \) -print)
  [ -z "$built" ] || fail "a subproject NVX built more than its libraries: $built"
  if cmake --build "$tree" --target NVXMain >/dev/null 2>&1; then
    fail "a subproject NVX has an NVXMain target"
  fi
  ;;
manual-pages)
  # The installed pages: clean by mandoc's lint, one header for all (the
  # project's version and release date, one footer), and each page's SEE
  # ALSO naming every other.
  command -v mandoc >/dev/null || skip "no mandoc (Debian package mandoc)"
  pages_dir=$work/manual-pages
  rm -rf "$pages_dir" && mkdir -p "$pages_dir"
  for page in "$moved"/share/man/man*/*.gz; do
    gzip -dc "$page" >"$pages_dir/$(basename "$page" .gz)"
  done
  pages=("$pages_dir"/*)
  [ ${#pages[@]} -eq 5 ] || fail "expected 5 manual pages, found: ${pages[*]}"
  lint=$(mandoc -T lint -W style "${pages[@]}" 2>&1) || true
  [ -z "$lint" ] || fail "mandoc: $lint"
  headers=$(sed -n '1s/^\.TH [^ ]* [0-9] //p' "${pages[@]}" | sort -u)
  [[ $headers =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}\ \"NVX\ $version\"\ \"NVX\ Manual\"$ ]] ||
    fail "the pages' headers differ or lack the version $version: $headers"
  for page in "${pages[@]}"; do
    see_also=$(sed -n '/^\.SH SEE ALSO/,$p' "$page" | sed 's/\\-/-/g')
    for other in "${pages[@]}"; do
      [ "$other" = "$page" ] && continue
      name=$(basename "$other")
      reference="${name%.*} (${name##*.})"
      [[ $see_also == *".BR $reference"* ]] || fail "$(basename "$page") does not refer to $reference"
    done
  done
  ;;
pkg-config)
  command -v pkg-config >/dev/null || skip "no pkg-config"
  PKG_CONFIG_PATH=$moved/lib/pkgconfig pkg_config_consumer "$work/pkg-config"
  ;;
absolute-dirs)
  # Absolute install directories, as a distribution's build passes them.
  # Installed under DESTDIR; pkg-config's sysroot adds DESTDIR back to the
  # flags, so the files are used where they landed.
  command -v pkg-config >/dev/null || skip "no pkg-config"
  rm -rf "$work" && mkdir -p "$work"
  cases=(
    "absolute libdir|/opt/nvx|/opt/nvx/lib64|include|/opt/nvx/include/nvx"
    "absolute includedir|/opt/nvx|lib|/opt/nvx-headers|/opt/nvx-headers/nvx"
  )
  for row in "${cases[@]}"; do
    IFS='|' read -r name prefix libdir includedir expected_includedir <<<"$row"
    echo "case: $name"
    tree=$work/${name// /-}
    cmake -S "$source" -B "$tree/build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" \
      -DNVX_BUILD_PROGRAMS=OFF -DNVX_INSTALL=ON -DCMAKE_INSTALL_PREFIX="$prefix" \
      -DCMAKE_INSTALL_LIBDIR="$libdir" -DCMAKE_INSTALL_INCLUDEDIR="$includedir" >/dev/null
    cmake --build "$tree/build" -j 4 >/dev/null
    DESTDIR=$tree/root cmake --install "$tree/build" >/dev/null
    [[ $libdir == /* ]] || libdir=$prefix/$libdir
    export PKG_CONFIG_PATH=$tree/root$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$tree/root
    for variable in libdir includedir; do
      expected=$libdir
      [ "$variable" = libdir ] || expected=$expected_includedir
      got=$(realpath -m "$(pkg-config --variable=$variable nvx)")
      [ "$got" = "$tree/root$expected" ] || fail "$name: $variable is $got, not $tree/root$expected"
    done
    pkg_config_consumer "$tree/consumer"
    unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR
  done
  ;;
tgz)
  rm -rf "$work" && mkdir -p "$work"
  cpack -G TGZ --config "$build/CPackConfig.cmake" -B "$work" >/dev/null
  tar -xzf "$work/nvx-$version-Linux.tar.gz" -C "$work"
  has_files "$work/nvx-$version-Linux" "${unix_layout[@]}"
  same_as_build "$work/nvx-$version-Linux/bin/NVXMain"
  ;;
deb)
  command -v dpkg-deb >/dev/null || skip "no dpkg-deb"
  rm -rf "$work" && mkdir -p "$work"
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >/dev/null
  architecture=$(dpkg --print-architecture)
  runtime=$work/nvx_${version}_$architecture.deb
  development=$work/nvx-dev_${version}_$architecture.deb
  [ -f "$runtime" ] && [ -f "$development" ] || fail "expected nvx and nvx-dev: $(ls "$work")"
  for package in "$runtime" "$development"; do
    [ -n "$(dpkg-deb -f "$package" Maintainer)" ] && [ -n "$(dpkg-deb -f "$package" Description)" ] ||
      fail "$package has no maintainer or description"
  done
  # Extracted, never installed on the machine that tests it.
  root=$work/root
  dpkg-deb -x "$runtime" "$root"
  dpkg-deb -x "$development" "$root"

  # Between them the two packages hold every installed file, once.
  cmake --install "$build" --prefix "$work/everything" >/dev/null
  diff <(cd "$work/everything" && find . ! -type d | sort) \
    <( (dpkg-deb -c "$runtime"; dpkg-deb -c "$development") | awk '$1 !~ /^d/ {print $6}' |
      sed 's|^\./usr/|./|' | sort) || fail "the packages differ from the install (< install, > packages)"
  # Split as Debian does: what runs in nvx, what builds in nvx-dev.
  runtime_files=$(dpkg-deb -c "$runtime")
  development_files=$(dpkg-deb -c "$development")
  for part in ./usr/include/ ./usr/lib/libTnalvex.a ./usr/lib/cmake/ ./usr/lib/pkgconfig/; do
    [[ $runtime_files != *" $part"* ]] || fail "nvx holds $part"
  done
  for part in ./usr/bin/ ./usr/lib/nvx/ ./usr/share/man/; do
    [[ $development_files != *" $part"* ]] || fail "nvx-dev holds $part"
  done
  has_files "$root/usr" share/doc/nvx/copyright share/doc/nvx-dev/copyright \
    share/doc/nvx/changelog.gz share/doc/nvx-dev/changelog.gz

  # nvx-dev needs nvx at its own version; nvx's dependencies are those of
  # its binaries: the C++ runtime only when one of them links it.
  depends=$(dpkg-deb -f "$development" Depends)
  [[ $depends == *"nvx (= $version)"* ]] || fail "nvx-dev depends on: $depends"
  depends=$(dpkg-deb -f "$runtime" Depends)
  [[ $depends == *"libc6 (>= "* ]] || fail "nvx's dependencies were not computed: $depends"
  needs_cxx_runtime=no
  while IFS= read -r -d '' file; do
    if readelf -d "$file" 2>/dev/null | grep -q 'NEEDED.*\[libstdc++\.so'; then
      needs_cxx_runtime=yes
    fi
  done < <(find "$root/usr/bin" "$root/usr/lib/nvx" -type f -print0)
  lists_cxx_runtime=no
  [[ $depends == *libstdc++6* ]] && lists_cxx_runtime=yes
  [ "$needs_cxx_runtime" = "$lists_cxx_runtime" ] ||
    fail "a binary links libstdc++: $needs_cxx_runtime; nvx depends on libstdc++6: $lists_cxx_runtime ($depends)"

  same_as_build "$root/usr/bin/NVXMain"
  configure_consumer "$work/consumer" -DCMAKE_PREFIX_PATH="$root/usr"
  consumer_prints "$work/consumer"

  command -v lintian >/dev/null || skip "no lintian (Debian package lintian): the rest passed"
  lintian --fail-on error --tag-display-limit 0 "$runtime" "$development"
  ;;
zip)
  zip_runs "$5" "$6"
  ;;
*)
  echo "unknown step $step" >&2
  exit 2
  ;;
esac
