#!/usr/bin/env bash
# Receipt and report PNGs: a 3-item receipt and a 10-section X report against a bare Cairo program
# in the same run, and the receipt's growth with the number of items. INFO lines (absolute times)
# go to stderr.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/program.bash"
bench_program "$KORVANE_BUILD/bench/receipt_bench"
