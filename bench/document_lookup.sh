#!/usr/bin/env bash
# One document looked up in a register with 1,000,000 rows of its own history against one with
# 10,000, on encrypted SQLite and on a PostgreSQL started privately for the run and stopped
# afterwards. BENCH lines go to stdout, INFO lines to stderr.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/dbservers.bash
bench_dbservers_start document-lookup
out="$("$KORVANE_BUILD/bench/document_lookup_bench" 2>/dev/null)"
grep '^INFO' <<<"$out" >&2 || true
grep '^BENCH' <<<"$out"
