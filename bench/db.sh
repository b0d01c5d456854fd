#!/usr/bin/env bash
# Object saves per driver (SQLCipher against plain SQLite) and connection checkout time, with a
# private PostgreSQL and MariaDB started for the run and stopped afterwards. BENCH lines go to
# stdout, the per-driver figures (INFO lines) to stderr.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/dbservers.bash
bench_dbservers_start bench
out="$("$KORVANE_BUILD/bench/db_bench" --benchmark_format=console 2>/dev/null)"
grep '^INFO' <<<"$out" >&2 || true
grep '^BENCH' <<<"$out"
