#!/usr/bin/env bash
# One document looked up in a register with 1,000,000 rows of its own history against one with
# 10,000, on encrypted SQLite and on a PostgreSQL started privately for the run and stopped
# afterwards. BENCH lines go to stdout, INFO lines to stderr.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/program.bash"
cd "$(dirname "$0")/.."
. bench/dbservers.bash
bench_dbservers_start document-lookup
bench_program "$KORVANE_BUILD/bench/document_lookup_bench"
