#!/usr/bin/env bash
# A bench script whose program fails fails too, so that a crashed benchmark shows in the run's
# status and not only as a figure missing from the log, and it passes on the program's last words.
# Each script that runs its programs alone (no database servers, no service binary) is run with
# stand-ins that print an INFO line, say why on stderr and fail. And scripts/bench runs every
# script although one fails, tells that failure with its last lines, and fails at its end.
set -uo pipefail
cd "$(dirname "$0")/.."
fake=$(mktemp -d)
trap 'rm -rf "$fake"' EXIT
mkdir -p "$fake/bench"
failed=0
checked=0
for script in $(grep -lE 'KORVANE_BUILD/bench/' bench/*.sh); do
  grep -qE 'dbservers|KORVANE_BUILD/korvane|KORVANE_BIN|cmake' "$script" && continue
  for program in $(grep -oE 'KORVANE_BUILD/bench/[a-z_]+' "$script" | sort -u); do
    printf '#!/bin/sh\necho "INFO stand-in"\necho "stand-in: out of luck" >&2\nexit 3\n' \
      >"$fake/bench/${program##*/}"
    chmod +x "$fake/bench/${program##*/}"
  done
  checked=$((checked + 1))
  if KORVANE_BUILD=$fake bash "$script" >/dev/null 2>"$fake/stderr"; then
    echo "$script ends with status 0 although its program failed" >&2
    failed=1
  fi
  grep -q 'stand-in: out of luck' "$fake/stderr" || {
    echo "$script drops its failed program's last words:" >&2
    cat "$fake/stderr" >&2
    failed=1
  }
done
[ "$checked" -gt 0 ] || {
  echo "no bench script was checked" >&2
  exit 1
}

# scripts/bench's run of the scripts: the one between two others fails.
mkdir -p "$fake/scripts"
printf 'echo "BENCH first 1 ms ref=1 ratio=1 target=ratio<=1 PASS"\n' >"$fake/scripts/a.sh"
printf 'echo "INFO before"\necho "lost the fake OFD" >&2\nexit 5\n' >"$fake/scripts/b.sh"
printf 'echo "BENCH last 1 ms ref=1 ratio=1 target=ratio<=1 PASS"\n' >"$fake/scripts/c.sh"
rc=0
bash -c 'set -euo pipefail; . scripts/lib/bench-run.sh; run_bench_scripts "$@"' bench \
  "$fake"/scripts/*.sh >"$fake/out" 2>"$fake/err" || rc=$?
grep -q '^BENCH first ' "$fake/out" && grep -q '^BENCH last ' "$fake/out" || {
  echo "scripts/bench lost the figures around a failing script:" >&2
  cat "$fake/out" >&2
  failed=1
}
[ "$rc" -ne 0 ] || {
  echo "scripts/bench ends with status 0 although a script failed" >&2
  failed=1
}
grep -A3 "b.sh failed with status 5" "$fake/err" | grep -q '^  lost the fake OFD$' || {
  echo "scripts/bench does not tell the failure with its last words:" >&2
  cat "$fake/err" >&2
  failed=1
}
exit "$failed"
