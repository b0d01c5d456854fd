# Sourced by the benchmark scripts that need database servers (not a benchmark itself: scripts/bench
# runs bench/*.sh only).
#
#   bench_dbservers_start <tag>
#
# starts a private PostgreSQL and MariaDB in a directory of this run alone (another run beside it
# has servers of its own), exports their KORVANE_TEST_* settings and stops them when the script
# ends. A failed start ends the script.
bench_dbservers_start() {
  export KORVANE_DBSERVERS_DIR=/tmp/korvane-dbservers-$1-$$
  trap 'scripts/dbservers stop || true' EXIT
  # An assignment keeps the status of a failed start, which eval "$(...)" would swallow.
  local servers_env
  servers_env="$(scripts/dbservers start)"
  eval "$servers_env"
}
