#!/usr/bin/env bash
# cendra-update.exe under Wine: its help and version, the check of the image that it carries and
# a refused command line, each with its text and exit code. (Whether the prefix has a driver
# recorded depends on the tests that ran before, so a list is not tried here.)
# Usage: cli-under-wine.sh <wine.sh> <prefix> <wine> <cendra-update.exe>
set -uo pipefail
wine_sh=$1 prefix=$2 wine=$3 program=$4
status=0
expect() { # code, text, args...
  local code=$1 text=$2
  shift 2
  local out
  out=$("$wine_sh" "$prefix" "$wine" "$program" "$@" 2>&1 | tr -d '\r')
  local got=${PIPESTATUS[0]}
  if [[ $got != "$code" || $out != *"$text"* ]]; then
    echo "cendra-update $*: exit $got (expected $code), output:" >&2
    echo "$out" >&2
    status=1
  fi
}
expect 0 "Usage: cendra-update COMMAND [OPTIONS]" --help
expect 0 "The carried Cendra OS image is whole: v0.98 b6" check
expect 2 "cendra-update: unknown option '--bogus'" list --bogus
expect 2 "cendra-update: --serial and --all exclude each other" update --serial A --all
expect 0 "cendra-update build 212, carrying Cendra OS v0.98 b6" --version
exit $status
