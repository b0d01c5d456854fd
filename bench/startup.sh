#!/usr/bin/env bash
# Time from process start to the first answered Ping, with an existing settings file and
# database. The reference is the 200 ms the service should stay under.
set -euo pipefail
BIN="$KORVANE_BUILD/korvane"
DIR=$(mktemp -d /tmp/korvane-startup-bench.XXXXXX)
trap 'kill "$PID" 2>/dev/null || true; rm -rf "$DIR"' EXIT
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null || echo 18931)
export KORVANE_UDP_BROADCAST=127.255.255.255 KORVANE_UDP_PORT=$((PORT + 1))
cd "$DIR"
printf '{"http_port": %d, "log_level_to_file": 2, "log_level_to_screen": 1, "db_driver": "SQLite", "db_name": "KRVNE"}' "$PORT" > Korvane.conf
ping_until_up() {
  until curl -s -o /dev/null "http://127.0.0.1:$PORT/Ping"; do sleep 0.002; done
}
# First start creates the database; later starts are the ones measured.
"$BIN" >/dev/null 2>&1 & PID=$!
ping_until_up; kill "$PID"; wait "$PID" || true
best=""
for i in 1 2 3 4 5; do
  start=$(date +%s%N)
  "$BIN" >/dev/null 2>&1 & PID=$!
  ping_until_up
  end=$(date +%s%N)
  kill "$PID"; wait "$PID" || true
  ms=$(( (end - start) / 1000000 ))
  if [ -z "$best" ]; then all="$ms"; else all="$all $ms"; fi
  best=$ms
done
median=$(echo $all | tr ' ' '\n' | sort -n | sed -n 3p)
awk -v v="$median" 'BEGIN { r = v / 200; printf "BENCH startup_to_first_ping_ms %d ms ref=200 ratio=%.3f target=ratio<=1.00 %s\n", v, r, (r <= 1 ? "PASS" : "MISS") }'
