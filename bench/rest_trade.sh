#!/usr/bin/env bash
# Sales over HTTP against the engine alone, in one process on one database and one fake OFD:
# one caller's p50 (rest_sale_vs_engine), 20 callers on 20 registers (rest_sales_20_registers),
# and 200 front ends against 10 on SQLite (sqlite_sales_200_vs_10_front_ends).
# INFO lines (p99s, rates, failures) go to stderr.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/program.bash"
bench_program "$KORVANE_BUILD/bench/rest_trade_bench"
