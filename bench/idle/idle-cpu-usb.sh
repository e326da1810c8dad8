#!/usr/bin/env bash
# The updater's CPU use while idle with the simulated Cendra connected over emulated USB: the
# simulator (cendra-sim --usb) owns a umockdev testbed, the updater runs under umockdev's preload
# library, finds the instrument through libusb, queries it and then holds it open with its bulk
# IN and interrupt transfers waiting. Measured as idle-cpu.sh does; both figures must stay near
# zero (libusb polls the device node, which the emulation keeps from reading as always ready).
#
# Usage: idle-cpu-usb.sh <cendra-os-update> <cendra-sim> [seconds]   (default 30)
set -euo pipefail
app=${1:?usage: idle-cpu-usb.sh <cendra-os-update> <cendra-sim> [seconds]}
sim=${2:?usage: idle-cpu-usb.sh <cendra-os-update> <cendra-sim> [seconds]}
seconds=${3:-30}
here=$(dirname "$0")

work=$(mktemp -d /tmp/cendra-idle-usb-XXXXXX)
sim_pid=
stop() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap stop EXIT
"$sim" --usb --flash "$work/instrument.flash" >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
  grep -q '^usb: plugged in at ' "$work/sim.log" && break
  sleep 0.1
done
bus=$(sed -n 's/^usb: emulated bus ready, UMOCKDEV_DIR=//p' "$work/sim.log")
[ -n "$bus" ] || { cat "$work/sim.log" >&2; exit 1; }
# A sanitizer build needs its runtime first in the preload list.
preload=libumockdev-preload.so.0
if asan=$(ldd "$app" | awk '/libasan/ { print $3 }') && [ -n "$asan" ]; then
  preload=$asan:$preload
fi
printf '#!/bin/sh\nexec env LD_PRELOAD=%q UMOCKDEV_DIR=%q %q "$@"\n' "$preload" "$bus" "$app" \
  >"$work/updater"
chmod +x "$work/updater"
IDLE_WHAT="with the instrument open over emulated USB" "$here/idle-cpu.sh" "$work/updater" "$seconds"
echo "instrument queried over USB: $(grep -c 'CQryVersionSpec' "$work/sim.log") version requests"
