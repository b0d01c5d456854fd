#!/usr/bin/env bash
# A bench script whose program fails fails too, so that a crashed benchmark shows in the run's
# status and not only as a figure missing from the log. Each script that runs its programs alone
# (no database servers, no service binary) is run with stand-ins that print an INFO line and fail.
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
    printf '#!/bin/sh\necho "INFO stand-in"\nexit 3\n' >"$fake/bench/${program##*/}"
    chmod +x "$fake/bench/${program##*/}"
  done
  checked=$((checked + 1))
  if KORVANE_BUILD=$fake bash "$script" >/dev/null 2>&1; then
    echo "$script ends with status 0 although its program failed" >&2
    failed=1
  fi
done
[ "$checked" -gt 0 ] || {
  echo "no bench script was checked" >&2
  exit 1
}
exit "$failed"
