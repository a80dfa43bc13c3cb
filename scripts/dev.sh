#!/usr/bin/env bash
# Builds the project and runs its main job or its tests.
#
#   scripts/dev.sh demo [DIR]   build what the demo runs, then run it through the module
#   scripts/dev.sh test         build, then run every test
#   scripts/dev.sh bench        build with benchmarks, then print the comparison tables
#   scripts/dev.sh bench-map [OPTIONS]  build, then time kahost map on folders against vips maplut under xargs -P
#   scripts/dev.sh sanitize     build with AddressSanitizer and UBSan, then run every test
#   scripts/dev.sh python       build the Python package alone, without the command line and with
#                               neither OpenImageIO nor libvips to be found, then run its tests
#   scripts/dev.sh fuzz [SECS]  build the fuzzers with clang and run each for SECS seconds (60)
#
# Missing Debian packages are installed when running as root; otherwise the
# exact apt-get line is printed and the script stops.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TONELUT_BUILD_DIR:-$root/build}"
mode="${1:-}"
[ $# -gt 0 ] && shift

# openimageio-tools: the library's CMake package names its programs and
# refuses to load when they are missing. cpp-httplib and nlohmann's JSON
# for kahost edit's server; libwebp (beneath libvips) for WebP's encoder.
packages=(cmake g++ make pkg-config libtbb-dev libopenimageio-dev openimageio-tools libvips-dev libwebp-dev libtiff-dev
  libjpeg62-turbo-dev zlib1g-dev libcli11-dev libcpp-httplib-dev nlohmann-json3-dev)
# Other readers and writers of image files that the tests check against
# (ImageMagick for the curve forms named after its operators, ffmpeg for
# Photoshop .acv files, exiftool for the metadata carried between formats);
# locales for the sources of a decimal-comma locale, which a test builds;
# strace for the count of a file's opens; pngcheck and vips for the PNGs
# kahost writes; Chromium, its driver and Selenium for the editor's page.
test_packages=(python3 python3-pytest python3-numpy python3-pil python3-tifffile imagemagick ffmpeg libimage-exiftool-perl
  locales strace pngcheck libvips-tools chromium chromium-driver python3-selenium)
cmake_flags=(-DCMAKE_BUILD_TYPE=Release -DTONELUT_BUILD_TESTS=ON)
# What the build step builds: everything, unless a mode names its targets.
targets=()
# The Python package and its tests.
python_packages=(python3-dev pybind11-dev python3-pybind11 python3-numpy python3-pytest)
# The install tests: pip install . into a venv, and the Debian packages
# (dpkg-shlibdeps finds their dependencies; CPack picks the ELF files with file).
install_packages=(python3-venv python3-setuptools python3-pip python3-wheel dpkg-dev file)
case "$mode" in
  demo)
    # Only what kahost demo runs: the command, the module and the image
    # codecs it loads on the first image. A build folder without the
    # test framework is configured without the tests; test adds them.
    targets=(kahost tonelut kahost_oiio kahost_vips kahost_tiff kahost_jpeg)
    dpkg-query -W -f='${Status}' libgtest-dev 2>/dev/null | grep -q 'install ok installed' ||
      cmake_flags+=(-DTONELUT_BUILD_TESTS=OFF)
    ;;
  test) packages+=(valgrind "${test_packages[@]}" "${python_packages[@]}" python3-dask python3-distributed python3-zarr "${install_packages[@]}" python3-matplotlib) ;;
  bench)
    packages+=(libbenchmark-dev libopencv-dev python3 "${python_packages[@]}" python3-opencv python3-pil python3-tifffile libvips-tools imagemagick time)
    cmake_flags+=(-DTONELUT_BUILD_BENCH=ON)
    ;;
  bench-map) packages+=(imagemagick libvips-tools python3) ;;
  python)
    # What pip install . needs, and the package's tests: no image library.
    packages=(cmake g++ make libtbb-dev "${python_packages[@]}" python3-dask python3-distributed python3-zarr)
    build="${TONELUT_BUILD_DIR:-$root/build-python}"
    cmake_flags+=(-DTONELUT_BUILD_CLI=OFF -DCMAKE_DISABLE_FIND_PACKAGE_OpenImageIO=ON --no-warn-unused-cli)
    # pkg-config finds nothing, so a build that looked for libvips would fail.
    no_pkg_config="$(mktemp -d)"
    trap 'rm -rf "$no_pkg_config"' EXIT
    export PKG_CONFIG_LIBDIR="$no_pkg_config"
    ;;
  sanitize)
    packages+=("${test_packages[@]}" "${python_packages[@]}")
    build="${TONELUT_BUILD_DIR:-$root/build-sanitize}"
    cmake_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTONELUT_SANITIZE=ON)
    ;;
  fuzz)
    packages+=(clang libclang-rt-dev)
    build="${TONELUT_BUILD_DIR:-$root/build-fuzz}"
    cmake_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTONELUT_BUILD_FUZZ=ON -DTONELUT_BUILD_TESTS=OFF
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
    ;;
  *)
    echo "usage: scripts/dev.sh demo [DIR] | test | python | bench | bench-map [OPTIONS] | sanitize | fuzz [SECONDS]" >&2
    exit 2
    ;;
esac
# The test framework, which every build but the demo's configures.
[ "$mode" = demo ] || packages+=(libgtest-dev)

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
cmake --build "$build" -j "$jobs" ${targets[@]+--target "${targets[@]}"}

case "$mode" in
  demo) "$build/bin/kahost" demo "$@" ;;
  test | sanitize | python) ctest --test-dir "$build" -j "$jobs" --output-on-failure ;;
  bench)
    "$root/bench/compare" "$build"
    echo
    /usr/bin/python3 "$root/bench/python_compare" "$build"
    echo
    /usr/bin/python3 "$root/bench/python_channels" "$build"
    echo
    /usr/bin/python3 "$root/bench/python_channels" "$build" --cores 0,1
    echo
    "$root/bench/image_files" "$build"
    echo
    "$root/bench/file_to_file" "$build"
    echo
    "$root/bench/process_gap" "$build"
    ;;
  bench-map) /usr/bin/python3 "$root/bench/map_files" "$build" "$@" ;;
  fuzz)
    seconds="${1:-60}"
    work="$(mktemp -d)"
    trap 'rm -rf "$work"' EXIT
    pids=()
    targets=(npy png tiff jpeg exr bmp pnm curves module)
    for target in "${targets[@]}"; do
      # Run on a copy, so that what the fuzzer adds stays out of the repository.
      mkdir -p "$work/$target"
      cp "$root/fuzz/corpus/$target/"* "$work/$target/"
      ASAN_OPTIONS=allocator_may_return_null=1 "$build/bin/fuzz_$target" -max_total_time="$seconds" -timeout=30 \
        -rss_limit_mb=4096 -print_final_stats=1 "$work/$target" >"$work/$target.log" 2>&1 &
      pids+=($!)
    done
    failed=0
    for i in "${!pids[@]}"; do
      if ! wait "${pids[$i]}"; then
        failed=1
        echo "fuzz_${targets[$i]}: FAILED" >&2
        tail -40 "$work/${targets[$i]}.log" >&2
      else
        echo "fuzz_${targets[$i]}: $(grep -m1 'stat::number_of_executed_units' "$work/${targets[$i]}.log" | awk '{print $2}') executions in ${seconds}s, no fault"
      fi
    done
    exit "$failed"
    ;;
esac
