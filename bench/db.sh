#!/usr/bin/env bash
# Object saves per driver (SQLCipher against plain SQLite) and connection checkout time, with a
# private PostgreSQL and MariaDB started for the run and stopped afterwards. BENCH lines go to
# stdout, the per-driver figures (INFO lines) to stderr.
set -euo pipefail
cd "$(dirname "$0")/.."
# A directory of this run alone: another run beside it has servers of its own.
export KORVANE_DBSERVERS_DIR=/tmp/korvane-dbservers-bench-$$
trap 'scripts/dbservers stop || true' EXIT
# An assignment keeps the status of a failed start, which eval "$(...)" would swallow.
servers_env="$(scripts/dbservers start)"
eval "$servers_env"
out="$("$KORVANE_BUILD/bench/db_bench" --benchmark_format=console 2>/dev/null)"
grep '^INFO' <<<"$out" >&2 || true
grep '^BENCH' <<<"$out"
