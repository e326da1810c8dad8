#!/usr/bin/env bash
# The Windows program's window under Wine, read by window_probe from inside the same prefix, with a
# screenshot of the screen while the driver question is up. With a texts file (window_probe's), the
# texts looked for are those, and the screenshot is named after the file.
# Usage: window-under-wine.sh <wine.sh> <prefix> <wine> <window_probe.exe> <program.exe> [<texts>]
set -euo pipefail
wine_sh=$1 prefix=$2 wine=$3 probe=$4 program=$5 texts=${6:-}
shot=window-and-driver-question
[[ -z $texts ]] || shot=$shot-$(basename "$texts" .txt)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$wine_sh" "$prefix" "$wine" "$probe" "$program" "$work/ready" "$work/shot" ${texts:+"$texts"} &
probe_pid=$!
for _ in $(seq 600); do
  [[ -e $work/ready ]] && break
  kill -0 "$probe_pid" 2>/dev/null || break
  sleep 0.05
done
if [[ -e $work/ready && -n ${CENDRA_ARTIFACTS:-} ]]; then
  mkdir -p "$CENDRA_ARTIFACTS/windows"
  import -window root "$CENDRA_ARTIFACTS/windows/$shot.png"
fi
touch "$work/shot"
wait "$probe_pid"
