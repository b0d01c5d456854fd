#!/usr/bin/env bash
# Finding the caller among 10,000 operators, GetKKM among 1,000 registers, the handover of a
# register from its holder to a waiter, and the register lease's take and release on SQLite and on
# a PostgreSQL started privately for the run and stopped afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
# A directory of this run alone: another run beside it has servers of its own.
export KORVANE_DBSERVERS_DIR=/tmp/korvane-dbservers-exclusive-bench-$$
trap 'scripts/dbservers stop || true' EXIT
# An assignment keeps the status of a failed start, which eval "$(...)" would swallow.
servers_env="$(scripts/dbservers start)"
eval "$servers_env"
"$KORVANE_BUILD/bench/exclusive_use_bench" | grep '^BENCH'
