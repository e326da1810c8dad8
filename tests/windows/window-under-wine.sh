#!/usr/bin/env bash
# The Windows program's window under Wine, read by window_probe from inside the same prefix, with a
# screenshot of the screen while the driver question is up.
# Usage: window-under-wine.sh <wine.sh> <prefix> <wine> <window_probe.exe> <program.exe>
set -euo pipefail
wine_sh=$1 prefix=$2 wine=$3 probe=$4 program=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$wine_sh" "$prefix" "$wine" "$probe" "$program" "$work/ready" "$work/shot" &
probe_pid=$!
for _ in $(seq 600); do
  [[ -e $work/ready ]] && break
  kill -0 "$probe_pid" 2>/dev/null || break
  sleep 0.05
done
if [[ -e $work/ready && -n ${CENDRA_ARTIFACTS:-} ]]; then
  mkdir -p "$CENDRA_ARTIFACTS/windows"
  import -window root "$CENDRA_ARTIFACTS/windows/window-and-driver-question.png"
fi
touch "$work/shot"
wait "$probe_pid"
