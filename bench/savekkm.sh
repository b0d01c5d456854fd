#!/usr/bin/env bash
# A new register's SaveKKM over HTTP with 10,000 stored registers, against the same with 10 (two
# korvane processes on encrypted SQLite and one fake OFD on loopback, alternating rounds):
# savekkm_10000_vs_10_registers; and 50 callers at once adding 1,000 registers against one caller
# adding 1,000 on the same service: savekkm_50_callers_1000_registers. INFO lines go to stderr.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/program.bash"
bench_program "$KORVANE_BUILD/bench/savekkm_bench"
