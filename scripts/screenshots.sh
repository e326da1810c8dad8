#!/usr/bin/env bash
# Makes the README's screenshots of the window (docs/screenshots/*.png): start-up, instrument found,
# erasing, sending, done, an error and the driver question, with the built updater and simulated
# instrument under Xvfb, driven through the end-to-end harness. Builds build/release as run.sh does,
# or uses the build folder named by CENDRA_BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/deps.sh

build=${CENDRA_BUILD_DIR:-}
if [ -z "$build" ]; then
  build=$root/build/release
  export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/cendra-ccache}
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCENDRA_TESTS=OFF \
    -DCENDRA_BENCH=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target cendra-os-update cendra-sim
fi
build=$(cd "$build" && pwd)
mkdir -p artifacts
# The README's pictures show the texts as written: the C locale.
LC_ALL=C LANGUAGE= CENDRA_ARTIFACTS="$root/artifacts" PYTHONPATH="$root/tests/e2e/harness" \
  PYTHONDONTWRITEBYTECODE=1 \
  CENDRA_OS_UPDATE="$build/app/cendra-os-update" CENDRA_SIM="$build/tools/sim/cendra-sim" \
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0} \
  /usr/bin/python3 scripts/screenshots.py "$root/docs/screenshots"
