#!/usr/bin/env bash
# Ping p99 on the built korvane (default settings but the port; file log at llAll) beside 5,000
# idle connections and 500 that send a byte a second, against Ping p99 on the same quiet
# service, in alternating rounds on loopback (bench/idle_ping_bench.cpp: two clients Pinging
# one after another on fresh connections, the load opened afresh each round and held well within
# the service's 30 s request deadline). Prints BENCH ping_p99_with_5000_idle_ms (ratio = loaded
# p99 / quiet p99 of the round medians, target <= 3; MISS as well when any Ping fails).
# KORVANE_BUILD names a build directory with KORVANE_BENCH=ON (scripts/bench sets it); without
# it the script builds one. IDLE_PING_ROUNDS and IDLE_PING_SECONDS change the rounds.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${KORVANE_BUILD:-}" ]; then
  KORVANE_BUILD=$ROOT/build-bench-idle
  cmake -S "$ROOT" -B "$KORVANE_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_BENCH=ON \
    >/dev/null
  ninja -C "$KORVANE_BUILD" korvane idle_ping_bench >/dev/null
fi
free_port() {
  python3 -c 'import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM if sys.argv[1] == "tcp" else socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' "$1"
}
PORT=$(free_port tcp)
UDP_PORT=$(free_port udp)
# Both sides hold a descriptor per connection.
ulimit -n "$(ulimit -Hn)"

WORK=$(mktemp -d /tmp/korvane-idle-ping.XXXXXX)
PID=
cleanup() {
  if [ -n "$PID" ] && kill -0 "$PID" 2>/dev/null; then
    kill -TERM "$PID" 2>/dev/null || true
    wait "$PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

printf '{"http_port": %d, "log_level_to_file": 2, "log_level_to_screen": 1, "log_level_to_graylog": 2, "db_driver": "SQLite", "db_host": "127.0.0.1", "db_port": 0, "db_name": "KRVNE"}' \
  "$PORT" >"$WORK/Korvane.conf"
(cd "$WORK" && KORVANE_UDP_BROADCAST=127.255.255.255 KORVANE_UDP_PORT=$UDP_PORT exec "$KORVANE_BUILD/korvane" >korvane.out 2>&1) &
PID=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$PORT/Ping" && break
  sleep 0.05
done
"$KORVANE_BUILD/bench/idle_ping_bench" "$PORT" "${IDLE_PING_ROUNDS:-3}" "${IDLE_PING_SECONDS:-8}"
echo "INFO idle_ping korvane threads at the end: $(ls "/proc/$PID/task" | wc -l)"
