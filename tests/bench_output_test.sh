#!/usr/bin/env bash
# No benchmark script, nor what they source or start (the database servers' scripts, the shared
# pieces of scripts/lib), opens its own output again by name (/dev/stdout, /dev/stderr, /dev/fd/1,
# /proc/self/fd/2, ...): opened anew, a log file that `scripts/bench > log 2>&1` writes to is
# truncated, losing every line written before. Writes go through the inherited descriptors.
set -uo pipefail
cd "$(dirname "$0")/.."
found=$(grep -nE '/dev/std(out|err)|/dev/fd/[12]([^0-9]|$)|/proc/(self|\$\$)/fd/[12]([^0-9]|$)' \
  bench/*.sh bench/*.bash scripts/bench scripts/dbservers scripts/lib/* |
  grep -vE '^[^:]+:[0-9]+:[[:space:]]*#')
if [ -n "$found" ]; then
  echo "bench scripts that reopen their output:" >&2
  echo "$found" >&2
  exit 1
fi
# And the hostile-answer script, run as scripts/bench runs it into one log, keeps what came before.
log=$(mktemp)
trap 'rm -rf "$log" "$fake"' EXIT
fake=$(mktemp -d)
mkdir -p "$fake/bench"
printf '#!/bin/sh\necho "INFO decoded"\necho "BENCH hostile_fake 1 ms ref=1 ratio=1 target=ratio<=1 PASS"\n' \
  >"$fake/bench/hostile_bench"
chmod +x "$fake/bench/hostile_bench"
{ echo "BENCH earlier 1 ms ref=1 ratio=1 target=ratio<=1 PASS"; KORVANE_BUILD=$fake bash bench/hostile.sh; } \
  >"$log" 2>&1
grep -q '^BENCH earlier ' "$log" && grep -q '^BENCH hostile_fake ' "$log" && ! grep -qaP '\x00' "$log" || {
  echo "the log lost lines:" >&2
  od -c "$log" | head >&2
  exit 1
}
