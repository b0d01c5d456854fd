#!/usr/bin/env bash
# GetTransactionList over HTTP: one register's shift in a journal of 1,000,000 other rows against
# the same shift alone (transaction_list_shift_ms), and one register's 100,000 rows in one answer
# with the peak RSS growth against the answer's size (transaction_list_100k_rows). INFO lines go
# to stderr.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/program.bash"
bench_program "$KORVANE_BUILD/bench/transaction_list_bench"
