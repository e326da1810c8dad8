#!/usr/bin/env bash
# The updater's CPU use while it sits idle with no instrument connected: the built program runs
# under its own Xvfb, with an empty private device directory and the USB driver recorded as
# installed (so no question box), and after a settling time its CPU time (user + system, all
# threads) and its threads' context switches are read from /proc over a measured period. Both
# must stay near zero: nothing may poll.
#
# Usage: idle-cpu.sh <cendra-os-update> [seconds]   (default 30)
set -euo pipefail
app=${1:?usage: idle-cpu.sh <cendra-os-update> [seconds]}
seconds=${2:-30}
settle=3

work=$(mktemp -d /tmp/cendra-idle-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -m 0700 "$work/usb"
driver="$work/registry/HKEY_CLASSES_ROOT/SOFTWARE/Harrik/Harrik USB Driver"
mkdir -p "$driver"
printf '3.02_4' >"$driver/Version"

export HARRIK_USB_DIR="$work/usb" HARRIK_REGISTRY_DIR="$work/registry" NO_AT_BRIDGE=1
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-system-bus"

xvfb-run -a -s "-screen 0 800x600x24 -noreset" bash -c '
  set -euo pipefail
  app=$1 seconds=$2 settle=$3
  "$app" &
  pid=$!
  ticks() { # utime + stime of the whole process, in clock ticks
    awk "{ print \$14 + \$15 }" "/proc/$pid/stat"
  }
  switches() { # context switches of all its threads
    cat /proc/$pid/task/*/status | awk "/ctxt_switches/ { n += \$2 } END { print n }"
  }
  sleep "$settle"
  t0=$(ticks) s0=$(switches) start=$(date +%s.%N)
  sleep "$seconds"
  t1=$(ticks) s1=$(switches) end=$(date +%s.%N)
  threads=$(ls /proc/$pid/task | wc -l)
  kill "$pid"
  wait "$pid" || true
  hz=$(getconf CLK_TCK)
  awk -v t="$((t1 - t0))" -v s="$((s1 - s0))" -v hz="$hz" -v a="$start" -v b="$end" \
      -v threads="$threads" "BEGIN {
    wall = b - a
    printf \"idle for %.1f s with no instrument (%d threads)\n\", wall, threads
    printf \"cpu time        %.3f s  (%.3f %% of one core)\n\", t / hz, 100 * t / hz / wall
    printf \"context switches %d  (%.2f per second)\n\", s, s / wall
  }"
' idle "$app" "$seconds" "$settle"
