#!/usr/bin/env bash
# Finding the caller among 10,000 operators, GetKKM among 1,000 registers, the handover of a
# register from its holder to a waiter, and the register lease's take and release on SQLite and on
# a PostgreSQL started privately for the run and stopped afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/dbservers.bash
bench_dbservers_start exclusive-bench
"$KORVANE_BUILD/bench/exclusive_use_bench" | grep '^BENCH'
