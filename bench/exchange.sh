#!/usr/bin/env bash
# The OFD exchange on loopback against a bare TCP round trip of the same bytes, and journal
# inserts per driver (SQLCipher against plain SQLite; PostgreSQL and MariaDB started privately
# for the run and stopped afterwards).
set -euo pipefail
cd "$(dirname "$0")/.."
# A directory of this run alone: another run beside it has servers of its own.
export KORVANE_DBSERVERS_DIR=/tmp/korvane-dbservers-exchange-bench-$$
trap 'scripts/dbservers stop || true' EXIT
# An assignment keeps the status of a failed start, which eval "$(...)" would swallow.
servers_env="$(scripts/dbservers start)"
eval "$servers_env"
"$KORVANE_BUILD/bench/exchange_bench" --benchmark_format=console 2>/dev/null | grep '^BENCH'
