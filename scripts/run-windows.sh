#!/usr/bin/env bash
# CENDRA_WINDOWS=1 ./run.sh: the Windows program under Wine on the user's display, against the
# simulated Cendra built for Windows (cendra-sim.exe, also under Wine). Without a display both run
# under Xvfb for a few seconds and a screenshot is saved in artifacts/windows/. The simulator stops
# with the window, also on Ctrl-C.
#
# Wine runs in $WINEPREFIX when it is set, else in a prefix of this project's own,
# build/run/wine. The driver is recorded as installed in that prefix's registry (version 3.02_4;
# CENDRA_DRIVER_VERSION records another, and set empty none at all, which brings the driver
# question). The simulated instrument keeps its flash in build/run/instrument-windows.flash.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
libraries=$(scripts/windows-toolchain.sh | tail -n 1)
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/cendra-ccache}
build=$root/build/windows-release
fresh=()
grep -qxF "CENDRA_WINDOWS_ROOT:PATH=$libraries" "$build/CMakeCache.txt" 2>/dev/null ||
  fresh=(--fresh)
cmake "${fresh[@]}" -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DCENDRA_WINDOWS_ROOT:PATH="$libraries" -DCENDRA_TESTS=OFF \
  -DCENDRA_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target cendra-os-update cendra-sim
app=$build/app/cendra-os-update.exe
sim=$build/tools/sim/cendra-sim.exe

# Without a display everything runs under one Xvfb: Wine's desktop process, started with the
# prefix's first program, keeps the display it found.
if [ -z "${DISPLAY:-}" ]; then
  echo "No display: running Cendra OS Update under Wine and Xvfb for a few seconds"
  exec xvfb-run -a -s "-screen 0 800x600x24 -noreset" env CENDRA_WINDOWS_SHOT=1 "$0"
fi

state=$root/build/run
mkdir -p "$state"
prefix=${WINEPREFIX:-$state/wine}
wine() { "$root/scripts/wine.sh" "$prefix" "$@"; }
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
flash=$state/instrument-windows.flash
sim_log=$state/cendra-sim-windows.log
work=$(mktemp -d /tmp/cendra-run-XXXXXX)
sim_pid=
stop() {
  if [ -n "$sim_pid" ]; then
    echo quit >&3 || true
    exec 3>&-
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

key='HKCR\SOFTWARE\Harrik\Harrik USB Driver'
driver_version=${CENDRA_DRIVER_VERSION-3.02_4}
if [ -n "$driver_version" ]; then
  wine wine reg add "$key" /v Version /d "$driver_version" /f >/dev/null 2>&1
else
  wine wine reg delete "$key" /f >/dev/null 2>&1 || true
fi

mkdir -m 0700 "$work/usb"
export HARRIK_USB_DIR
HARRIK_USB_DIR=$(windows_path "$work/usb")
echo "Starting the simulated Cendra under Wine (prefix $prefix, flash $flash, log $sim_log)"
mkfifo "$work/commands"
wine wine "$sim" --flash "$(windows_path "$flash")" <"$work/commands" >"$sim_log" 2>&1 &
sim_pid=$!
exec 3>"$work/commands"
for _ in $(seq 300); do
  compgen -G "$work/usb/*#{*}" >/dev/null && break
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    echo "The simulated Cendra did not start:" >&2
    cat "$sim_log" >&2
    exit 1
  fi
  sleep 0.1
done

if [ -z "${CENDRA_WINDOWS_SHOT:-}" ]; then
  echo "Opening Cendra OS Update under Wine on $DISPLAY; the instrument's display is shown in $sim_log"
  status=0
  wine wine "$app" || status=$?
  exit $status
fi

mkdir -p artifacts/windows
shot=$root/artifacts/windows/cendra-os-update-wine.png
wine wine "$app" &
app_pid=$!
sleep 8
import -window root "$shot"
kill "$app_pid"
wait "$app_pid" || true
# A prefix of our own is not left with a server that knows only this Xvfb.
if [ -z "${WINEPREFIX:-}" ]; then
  stop
  sim_pid=
  wine wineserver -k || true
fi
echo "Screenshot: $shot"
