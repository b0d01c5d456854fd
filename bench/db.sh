#!/usr/bin/env bash
# Object saves per driver (SQLCipher against plain SQLite) and connection checkout time, with a
# private PostgreSQL and MariaDB started for the run and stopped afterwards. BENCH lines go to
# stdout, the per-driver figures (INFO lines) to stderr.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/program.bash"
cd "$(dirname "$0")/.."
. bench/dbservers.bash
bench_dbservers_start bench
bench_program "$KORVANE_BUILD/bench/db_bench" --benchmark_format=console
