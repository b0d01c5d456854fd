#!/usr/bin/env bash
# Decoding hostile OFD answers within the frame limit against a normal answer's decode.
set -euo pipefail
# The whole output is copied to the inherited stderr: opening /dev/stderr anew would truncate a
# log file that stdout and stderr both go to, losing every line written to it before.
out="$("$KORVANE_BUILD/bench/hostile_bench")"
printf '%s\n' "$out" >&2
grep '^BENCH' <<<"$out"
