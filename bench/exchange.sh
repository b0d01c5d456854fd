#!/usr/bin/env bash
# The OFD exchange on loopback against a bare TCP round trip of the same bytes, and journal
# inserts per driver (SQLCipher against plain SQLite; PostgreSQL and MariaDB started privately
# for the run and stopped afterwards).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/program.bash"
cd "$(dirname "$0")/.."
. bench/dbservers.bash
bench_dbservers_start exchange-bench
bench_program "$KORVANE_BUILD/bench/exchange_bench" --benchmark_format=console
