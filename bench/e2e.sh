#!/usr/bin/env bash
# The built service from outside: 50 front ends over HTTP against the engine alone on encrypted
# SQLite (e2e_50_clients) and on PostgreSQL (e2e_postgresql_50_clients, a private server started
# for the run and stopped afterwards), and idle memory with 1,000 registers after 1,000 sales
# (idle_rss_1000_registers_mb). BENCH lines go to stdout, INFO lines to stderr.
set -euo pipefail
cd "$(dirname "$0")/.."
# Every figure is taken even when one run fails; the script then fails at its end.
failed=0
errors=$(mktemp)
run() {
  local out rc=0
  out="$("$KORVANE_BUILD/bench/e2e_bench" "$@" 2>"$errors")" || rc=$?
  grep '^INFO' <<<"$out" >&2 || true
  grep '^BENCH' <<<"$out" || true
  if [ "$rc" -ne 0 ]; then
    # The program's own last words say why.
    echo "e2e_bench $*: failed with status $rc: $(tail -n 3 "$errors")" >&2
    failed=1
  fi
}
run clients SQLite
run rss
export KORVANE_DBSERVERS_DIR=${KORVANE_E2E_DBSERVERS_DIR:-/tmp/korvane-dbservers-bench-e2e}
trap 'scripts/dbservers stop >/dev/null 2>&1 || true; rm -f "$errors"' EXIT
eval "$(scripts/dbservers start 2>/dev/null)"
run clients PG
exit "$failed"
