#!/usr/bin/env bash
# Installs what is missing, builds a release build in build/release and opens the updater window
# on the user's display. Without a display it runs the window under Xvfb for a few seconds and
# saves a screenshot in artifacts/.
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD
scripts/deps.sh

export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/cendra-ccache}
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCENDRA_TESTS=OFF \
  -DCENDRA_BENCH=OFF >/dev/null
cmake --build build/release -j"$(nproc)" --target cendra-os-update
app=$root/build/release/app/cendra-os-update

if [ -n "${DISPLAY:-}" ]; then
  echo "Opening Cendra OS Update on $DISPLAY"
  exec "$app"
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
