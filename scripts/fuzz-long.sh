#!/usr/bin/env bash
# A long run of one fuzz target of build/fuzz, then its grown corpus minimised back into the repo.
#   scripts/fuzz-long.sh TARGET SECONDS
# The target's size limit and corpus folder are the ones its CTest entry uses. Inputs that crash
# are kept in artifacts/fuzz/. Prints the run's figures at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
target=$1
seconds=$2

# The CTest command line of the target names its binary, its -max_len and its corpus folders.
line=$(cd build/fuzz && ctest -V -N -R "^${target}\$" | sed -n 's/.*Test command: //p')
binary=$(grep -o "\"[^\"]*/${target}\"" <<<"$line" | tr -d '"')
max_len=$(grep -o -- '-max_len=[0-9]*' <<<"$line" | head -1 | cut -d= -f2)
corpus=$(grep -o -- "${root}/tests/fuzz/[^ '\"]*/corpus" <<<"$line" | head -1)
# Seed folders made by the build come after the repo's.
read -r -a seeds <<<"$(sed -n 's/.*-print_final_stats=1 [^ ]* [^ ]*\([^"]*\)".*/\1/p' <<<"$line")"
[[ -x $binary && -n $max_len && -d $corpus ]] || { echo "cannot read the CTest entry of $target" >&2; exit 2; }

work="$root/build/fuzz/long/$target"
mkdir -p "$work/grown" "$root/artifacts/fuzz"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Crashes do not end the run: each is kept and the search goes on until the time is up. Inputs
# of every size up to the limit are tried from the start, not grown into slowly.
"$binary" -max_total_time="$seconds" -max_len="$max_len" -print_final_stats=1 -fork=1 \
  -len_control=0 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 -timeout=25 \
  -artifact_prefix="$root/artifacts/fuzz/${target}-" "$work/grown" "$corpus" "${seeds[@]}" >"$work/run.log" 2>&1 || true

before=$(ls "$corpus" | wc -l)
"$binary" -merge=1 -max_len="$max_len" "$corpus" "$work/grown" >"$work/merge.log" 2>&1
after=$(ls "$corpus" | wc -l)

# Fork mode: the parent's status lines count every execution of its jobs.
last=$(grep -E '^#[0-9]+: cov: ' "$work/run.log" | tail -1)
execs=$(sed -n 's/^#\([0-9]*\):.*/\1/p' <<<"$last")
largest=$(find "$corpus" -type f -printf '%s\n' | sort -n | tail -1)
crashes=$(find "$root/artifacts/fuzz" -name "${target}-*" | wc -l)
echo "$target: ${seconds} s, max_len $max_len"
echo "  last status: $last"
echo "  executions: $execs"
echo "  corpus: $before -> $after files; largest $largest bytes"
echo "  crash/timeout/oom inputs kept: $crashes"
