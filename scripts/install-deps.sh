#!/usr/bin/env bash
# Installs, on Debian or Ubuntu, everything the build and the whole test
# suite use; the one list of them. Says what it installs, first.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: scripts/install-deps.sh [--list] [--help]

Installs with apt-get, on Debian or Ubuntu, every package that building NVX
and running its whole suite (scripts/test.sh) use: the compilers (g++,
clang with libFuzzer, MinGW-w64 for the Windows builds), CMake, the tools'
libraries (CLI11, nlohmann/json, ncurses), GoogleTest and Google Benchmark,
valgrind, Wine (with the i386 architecture for 32-bit Windows programs),
Python 3, tmux, the packaging tools, and the de_DE.UTF-8 locale that the
conversion tests run under. Run it as root, or as a user who may use sudo.

The core alone (the client library, the reference provider, NVXMain) needs
only cmake and g++.

  --list   print the packages and the steps, install nothing

Exit status: 0 when everything is installed, 1 otherwise, 2 on a wrong
command line.
EOF
}
list_only=0
case ${1:-} in
-h | --help)
  usage
  exit 0
  ;;
--list) list_only=1 ;;
"") ;;
*)
  usage >&2
  exit 2
  ;;
esac

if ! command -v apt-get >/dev/null || ! command -v dpkg >/dev/null; then
  echo "install-deps.sh: this is not Debian or Ubuntu (no apt-get); install by hand what" \
    "scripts/install-deps.sh --list names" >&2
  ((list_only)) || exit 1
fi

packages=(
  # The build
  ca-certificates cmake make g++ pkg-config
  # The tools' libraries
  libcli11-dev nlohmann-json3-dev libncurses-dev
  # The suite and the benchmarks
  libgtest-dev libbenchmark-dev valgrind python3 tmux locales
  # The clang tree and the fuzzers (libFuzzer is in clang's runtime package)
  clang
  # The Windows builds, run under Wine
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine64 wine32:i386
  # The packages and their checks, the manual pages' lint among them
  dpkg dpkg-dev file lintian mandoc
)

# clang's runtime libraries come in a package named after its version.
clang_runtime() {
  local version
  version=$(apt-cache depends clang 2>/dev/null | sed -n 's/.*Depends: clang-\([0-9][0-9]*\)$/\1/p' |
    head -n 1)
  echo "libclang-rt-${version:-14}-dev"
}

if ((list_only)); then
  echo "dpkg --add-architecture i386"
  echo "apt-get install: ${packages[*]} $(clang_runtime)"
  echo "localedef -i de_DE -f UTF-8 de_DE.UTF-8"
  exit 0
fi

as_root=()
if ((EUID != 0)); then
  if ! command -v sudo >/dev/null; then
    echo "install-deps.sh: run it as root, or install sudo" >&2
    exit 1
  fi
  as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive

# Run as root, and say so.
run() {
  echo "+ $*"
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive "$@"
}

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  run dpkg --add-architecture i386
fi
run apt-get update
packages+=("$(clang_runtime)")
echo "installing: ${packages[*]}"
run apt-get install -y --no-install-recommends "${packages[@]}"
# The conversion tests need a decimal-comma locale.
if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  run localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi
echo "install-deps.sh: everything the build and the suite use is installed"
