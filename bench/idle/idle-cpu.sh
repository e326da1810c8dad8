#!/usr/bin/env bash
# The updater's CPU use while it sits idle with no instrument connected: the built program runs
# under its own Xvfb, with an empty private device directory and the USB driver recorded as
# installed (so no question box), and after a settling time its CPU time (user + system, all
# threads) and its threads' context switches are read from /proc over a measured period. Both
# must stay near zero: nothing may poll.
#
# Usage: idle-cpu.sh <cendra-os-update> [seconds]   (default 30)
# IDLE_WHAT names the situation in the report (default "with no instrument").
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
export TMPDIR_IDLE=$work

xvfb-run -a -s "-screen 0 800x600x24 -noreset" bash -c '
  set -euo pipefail
  app=$1 seconds=$2 settle=$3
  "$app" &
  pid=$!
  ticks() { # utime + stime of the whole process, in clock ticks
    awk "{ print \$14 + \$15 }" "/proc/$pid/stat"
  }
  switches() { # one line per thread: its id and its context switches so far
    for task in /proc/$pid/task/*; do
      awk -v tid="${task##*/}" "/ctxt_switches/ { n += \$2 } END { print tid, n }" "$task/status"
    done | sort
  }
  sleep "$settle"
  t0=$(ticks) start=$(date +%s.%N)
  switches >"$TMPDIR_IDLE/before"
  sleep "$seconds"
  t1=$(ticks) end=$(date +%s.%N)
  switches >"$TMPDIR_IDLE/after"
  kill "$pid"
  wait "$pid" || true
  hz=$(getconf CLK_TCK)
  # Switches are counted for the threads that lived through the whole period; the others are
  # only counted as threads that came or went (GLib ends an idle worker of its thread pool on its
  # own some seconds after start-up).
  s=$(join "$TMPDIR_IDLE/before" "$TMPDIR_IDLE/after" | awk "{ n += \$3 - \$2 } END { print n + 0 }")
  kept=$(join "$TMPDIR_IDLE/before" "$TMPDIR_IDLE/after" | wc -l)
  changed=$(join -v 1 -v 2 "$TMPDIR_IDLE/before" "$TMPDIR_IDLE/after" | wc -l)
  awk -v what="${IDLE_WHAT:-with no instrument}" -v t="$((t1 - t0))" -v s="$s" -v hz="$hz" -v a="$start" -v b="$end" \
      -v kept="$kept" -v changed="$changed" "BEGIN {
    wall = b - a
    printf \"idle for %.1f s %s\n\", wall, what
    printf \"cpu time          %.3f s  (%.3f %% of one core)\n\", t / hz, 100 * t / hz / wall
    printf \"context switches  %d  (%.2f per second, %d threads)\n\", s, s / wall, kept
    printf \"threads came/went %d\n\", changed
  }"
' idle "$app" "$seconds" "$settle"
