#!/usr/bin/env bash
# Cross-builds the Windows program into build/windows/ and runs its tests under Wine: the unit
# tests, the GUI tests that need no simulated instrument, the integration tests over the simulated
# instrument's device nodes, and tests/windows, which reads the program's window and carries it
# through whole updates against cendra-sim.exe. The program, stripped, and its SHA-256 go to
# artifacts/windows/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build/windows
libraries=$(scripts/windows-toolchain.sh | tail -n 1)
jobs=$(nproc)
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/cendra-ccache}
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

# What CMake found in other libraries' folder stays in its cache: a new folder, a new start.
fresh=()
grep -qxF "CENDRA_WINDOWS_ROOT:PATH=$libraries" "$build/CMakeCache.txt" 2>/dev/null ||
  fresh=(--fresh)
cmake "${fresh[@]}" -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCENDRA_WINDOWS_ROOT:PATH="$libraries" -DCENDRA_BENCH=OFF -DCENDRA_WERROR=ON >/dev/null
cmake --build "$build" -j"$jobs"

# A server that stays, and the prefix's own processes started once before the tests, away from
# CTest's output: otherwise every test waits for them to end (seconds each). Tests that make a
# window need an X server: one Xvfb serves the warm-up, whose desktop process stays, and the tests.
export CENDRA_ARTIFACTS=${CENDRA_ARTIFACTS:-$root/artifacts}
export wine="$root/scripts/wine.sh" wine_prefix=$build/wine build jobs
xvfb-run -a -s "-screen 0 1280x1024x24" bash -c '
  set -euo pipefail
  "$wine" "$wine_prefix" wineserver -p
  trap "\"\$wine\" \"\$wine_prefix\" wineserver -k" EXIT
  "$wine" "$wine_prefix" wine cmd /c exit >/dev/null 2>&1
  cd "$build" && ctest --output-on-failure -j"$jobs"'
mkdir -p "$CENDRA_ARTIFACTS/windows"
x86_64-w64-mingw32-strip -o "$CENDRA_ARTIFACTS/windows/cendra-os-update.exe" \
  "$build/app/cendra-os-update.exe"
(cd "$CENDRA_ARTIFACTS/windows" && sha256sum cendra-os-update.exe >cendra-os-update.exe.sha256)
