#!/usr/bin/env bash
# Installs what is missing, builds and runs every test. Exits non-zero on any failure.
# Every build below fails on a compiler warning (CENDRA_WERROR).
#   clang-format  every tracked C/C++ file already formatted
#   build/asan  all programs and tests under AddressSanitizer + UndefinedBehaviorSanitizer;
#               clang-tidy (.clang-tidy) over the libraries from its compile commands
#   build/release-trace  a release build of the updater and the simulator only, for the end-to-end
#               test of the trace (WXTRACE): release builds lower the toolkit's log level
#   build/tsan  the threaded USB and platform tests under ThreadSanitizer
#   build/fuzz  the libFuzzer targets (clang), each run briefly over its corpus; clang's
#               thread-safety analysis checks the lock annotations of the libraries there
#   build/windows  the Windows build (MinGW-w64, toolchain cached outside the clone), its tests
#               run under Wine (scripts/build-windows.sh)
# With CENDRA_PACKAGE_CHECK=1 also scripts/package-check.sh (Debian packages, needs root or sudo);
# its installation part is skipped, and said so, when packages of ours are installed already.
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD
scripts/deps.sh

jobs=$(nproc)
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/cendra-ccache}
# Let clones in other folders share the cache.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
mkdir -p "$root/artifacts"
export CENDRA_ARTIFACTS="$root/artifacts"

configure() { # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" \
    -DCMAKE_C_FLAGS_DEBUG="-g1 -O1" -DCENDRA_WERROR=ON "$@" >/dev/null
}

status=0
run_ctest() { # dir, ctest args...
  local dir=$1; shift
  (cd "$dir" && ctest --output-on-failure -j"$jobs" "$@") || status=1
}

echo "== clang-format"
git ls-files -z '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' | xargs -0 clang-format --dry-run -Werror || status=1

echo "== build/asan"
configure build/asan -DCENDRA_SANITIZE=address,undefined
cmake --build build/asan -j"$jobs"
echo "== clang-tidy over the libraries"
# platform/windows is built by the Windows build only, so these compile commands have none of it.
git ls-files -z 'platform/*.cpp' 'protocol/*.cpp' 'usb/*.cpp' 'engine/*.cpp' ':!platform/windows/*' |
  xargs -0 -n1 -P"$jobs" clang-tidy -p build/asan --quiet --warnings-as-errors='*' 2>&1 |
  { grep -v 'warnings\? generated\.$' || true; } || status=1
echo "== tests under AddressSanitizer + UndefinedBehaviorSanitizer"
run_ctest build/asan -LE 'gui|e2e'
xvfb-run -a -s "-screen 0 1280x1024x24" bash -c "cd build/asan && ctest --output-on-failure -L 'gui|e2e'" || status=1

echo "== build/release-trace"
cmake -S . -B build/release-trace -G Ninja -DCMAKE_BUILD_TYPE=Release -DCENDRA_BENCH=OFF \
  -DCENDRA_ONLY_LABEL=e2e -DCENDRA_WERROR=ON >/dev/null
cmake --build build/release-trace -j"$jobs" --target cendra-os-update cendra-sim
CENDRA_ARTIFACTS="$root/artifacts/release-trace" xvfb-run -a -s "-screen 0 1280x1024x24" \
  bash -c "cd build/release-trace && ctest --output-on-failure -R '^e2e_trace\$'" || status=1

echo "== build/tsan"
configure build/tsan -DCENDRA_SANITIZE=thread -DCENDRA_GUI=OFF -DCENDRA_ONLY_LABEL=threaded
cmake --build build/tsan -j"$jobs"
run_ctest build/tsan -L threaded

echo "== build/fuzz"
CC=clang CXX=clang++ configure build/fuzz -DCENDRA_FUZZ=ON -DCENDRA_GUI=OFF -DCENDRA_BENCH=OFF
# Only the fuzz targets: each test is named after its target. The libraries whose lock
# annotations clang checks are named as well, so that the check never depends on what a fuzzer
# links.
mapfile -t fuzzers < <(cd build/fuzz && ctest -N -L fuzz | sed -n 's/^ *Test *#[0-9]*: //p')
cmake --build build/fuzz -j"$jobs" --target "${fuzzers[@]}" cendra_platform cendra_usb cendra_engine
run_ctest build/fuzz -L fuzz

echo "== build/windows (cross-built, tests under Wine)"
scripts/build-windows.sh || status=1

if [ "${CENDRA_PACKAGE_CHECK:-}" = 1 ]; then
  echo "== Debian packages: build, lint, install, start, remove"
  package_status=0
  scripts/package-check.sh || package_status=$?
  if [ $package_status -eq 77 ]; then
    echo "== Debian packages: installed, started and removed SKIPPED (see above)"
  elif [ $package_status -ne 0 ]; then
    status=1
  fi
fi

exit $status
