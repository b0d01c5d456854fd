#!/usr/bin/env bash
# GetTransactionList over HTTP: one register's shift in a journal of 1,000,000 other rows against
# the same shift alone (transaction_list_shift_ms), and one register's 100,000 rows in one answer
# with the peak RSS growth against the answer's size (transaction_list_100k_rows). INFO lines go
# to stderr.
set -euo pipefail
out="$("$KORVANE_BUILD/bench/transaction_list_bench" 2>/dev/null)"
grep '^INFO' <<<"$out" >&2 || true
grep '^BENCH' <<<"$out"
