#!/usr/bin/env bash
# Runs a command with Wine set to a prefix of its own: wine.sh <prefix folder> <command> [args...]
# (the command is wine, wineserver, wineboot ...). The first program run in a new prefix fills it,
# and must not stop there to offer the .NET and HTML engines. WINEDEBUG, when set, is kept.
set -euo pipefail
mkdir -p "$1"
WINEPREFIX=$(realpath "$1")
shift
export WINEPREFIX WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=${WINEDEBUG:--all}
exec "$@"
