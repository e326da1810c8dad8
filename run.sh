#!/usr/bin/env bash
# Installs what is missing, builds a release build in build/release, starts a simulated Cendra and
# opens the updater window on it, on the user's display. Without a display it runs the window under
# Xvfb for a few seconds and saves a screenshot in artifacts/. The simulator stops with the window,
# also on Ctrl-C.
#
# The simulated instrument keeps its flash in build/run/instrument.flash, so that an update
# survives into the next run; remove the file to start again from OS v0.97. The window and the
# simulator meet in a private device directory, and the window reads the USB driver's version from
# a private registry tree in which the driver is recorded as installed: CENDRA_DRIVER_VERSION
# records another version instead, and set empty none at all, which brings the driver question.
#
# CENDRA_USB=1 ./run.sh shows the real USB path instead: the simulated Cendra appears as a USB
# device on a umockdev testbed that it owns, and the updater reaches it through libusb, running
# under umockdev's preload library (nothing then appears in the device directory).
#
# CENDRA_WINDOWS=1 ./run.sh runs the Windows program and the simulated Cendra built for Windows
# under Wine instead (scripts/run-windows.sh says how).
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD
if [ "${CENDRA_WINDOWS:-}" = 1 ]; then
  exec scripts/run-windows.sh
fi
scripts/deps.sh

export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/cendra-ccache}
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCENDRA_TESTS=OFF \
  -DCENDRA_BENCH=OFF >/dev/null
cmake --build build/release -j"$(nproc)" --target cendra-os-update cendra-sim cendra-catalogs
app=$root/build/release/app/cendra-os-update
# The window speaks the user's language when a catalog of the build has it.
export LC_PATH=$root/build/release/locale
sim=$root/build/release/tools/sim/cendra-sim

state=$root/build/run
mkdir -p "$state"
flash=$state/instrument.flash
sim_log=$state/cendra-sim.log
# Short, under /tmp: the device directory's path may be at most 60 bytes long.
work=$(mktemp -d /tmp/cendra-run-XXXXXX)
sim_pid=
stop() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -m 0700 "$work/usb"
driver_version=${CENDRA_DRIVER_VERSION-3.02_4}
if [ -n "$driver_version" ]; then
  key="$work/registry/HKEY_CLASSES_ROOT/SOFTWARE/Harrik/Harrik USB Driver"
  mkdir -p "$key"
  printf '%s\n' "$driver_version" >"$key/Version"
else
  mkdir -p "$work/registry"
fi
mkdir -p "$work/rules.d"
export HARRIK_USB_DIR=$work/usb
export HARRIK_REGISTRY_DIR=$work/registry
# The simulated instrument needs no udev rule, and the machine's udev is none of this run's
# business: the driver installer, if the question is answered Yes, installs the rule into a private
# folder, and the tests' stand-ins for pkexec and udevadm start it and note what it asked of udev
# in build/run/installer.log.
export HARRIK_UDEV_RULES_DIR=$work/rules.d
export HARRIK_ELEVATE=$root/tests/gui/driver/fake-elevate.sh
export HARRIK_UDEVADM=$root/tests/support/udevadm-stand-in.sh
export CENDRA_TEST_JOURNAL=$state/installer.log CENDRA_UDEVADM_LOG=$state/installer.log

usb=${CENDRA_USB:-}
echo "Starting the simulated Cendra (flash $flash, log $sim_log)${usb:+ on emulated USB}"
"$sim" --flash "$flash" ${usb:+--usb} >"$sim_log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
  if [ -n "$usb" ] && grep -q '^usb: plugged in at ' "$sim_log"; then
    # Only the updater runs under the preload, through a small launcher.
    bus=$(sed -n 's/^usb: emulated bus ready, UMOCKDEV_DIR=//p' "$sim_log")
    printf '#!/bin/sh\nexec env LD_PRELOAD=libumockdev-preload.so.0 UMOCKDEV_DIR=%q %q "$@"\n' \
      "$bus" "$app" >"$work/updater"
    chmod +x "$work/updater"
    app=$work/updater
    break
  fi
  if [ -z "$usb" ] && compgen -G "$HARRIK_USB_DIR/*#{*}" >/dev/null; then
    break
  fi
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    echo "The simulated Cendra did not start:" >&2
    cat "$sim_log" >&2
    exit 1
  fi
  sleep 0.1
done

if [ -n "${DISPLAY:-}" ]; then
  echo "Opening Cendra OS Update on $DISPLAY; the instrument's display is shown in $sim_log"
  status=0
  "$app" || status=$?
  exit $status
fi

mkdir -p artifacts
shot=$root/artifacts/cendra-os-update.png
echo "No display: running Cendra OS Update under Xvfb for a few seconds"
# -noreset: the server must not reset when an early client leaves while the window starts.
NO_AT_BRIDGE=1 xvfb-run -a -s "-screen 0 800x600x24 -noreset" bash -c '
  "$1" &
  app=$!
  sleep 4
  import -window root "$2"
  kill "$app"
  wait "$app" || true
' run "$app" "$shot"
echo "Screenshot: $shot"
