#!/usr/bin/env bash
# Sale latency through the engine against its parts (bare loopback exchange + two commits),
# the Z report of a 10,000-ticket shift in a journal full of other registers' rows, and the same
# report when the register itself has 1,000,000 rows in earlier shifts. INFO
# lines (p99, 20 registers, the 1,000-ticket shift, the journal's size) go to stderr.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/program.bash"
bench_program "$KORVANE_BUILD/bench/trade_bench"
