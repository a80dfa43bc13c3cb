#!/usr/bin/env bash
# Builds the project and runs its main job or its tests.
#
#   scripts/dev.sh demo [DIR]   build, then run the demo through the module
#   scripts/dev.sh test         build, then run every test
#   scripts/dev.sh bench        build with benchmarks, then print the comparison table
#
# Missing Debian packages are installed when running as root; otherwise the
# exact apt-get line is printed and the script stops.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TONELUT_BUILD_DIR:-$root/build}"
mode="${1:-}"
[ $# -gt 0 ] && shift

packages=(cmake g++ make pkg-config libtbb-dev libgtest-dev libpng-dev libtiff-dev)
cmake_flags=(-DCMAKE_BUILD_TYPE=Release)
case "$mode" in
  demo | test) ;;
  bench)
    packages+=(libbenchmark-dev libopencv-dev)
    cmake_flags+=(-DTONELUT_BUILD_BENCH=ON)
    ;;
  *)
    echo "usage: scripts/dev.sh demo [DIR] | test | bench" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "installing: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "missing Debian packages; install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
fi

jobs="$(nproc 2>/dev/null || echo 2)"
cmake -S "$root" -B "$build" "${cmake_flags[@]}" >/dev/null
cmake --build "$build" -j "$jobs"

case "$mode" in
  demo) "$build/bin/kahost" demo "$@" ;;
  test) ctest --test-dir "$build" -j "$jobs" --output-on-failure ;;
  bench) "$root/bench/compare" "$build" ;;
esac
