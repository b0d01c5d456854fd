#!/usr/bin/env bash
# Ping over HTTP: korvane (Release, default log levels: file at llAll) against nginx from Debian
# (4 workers, access log on, "listen ... deferred" as korvane defers its accepts) serving the same
# envelope bytes, both on loopback with keep-alive off, measured with
#   wrk -H 'Connection: close' -c 50 -t $HTTP_PING_WRK_THREADS -d 10s --latency
# wrk must not be the limit: at -t 2 it is, and both servers land at the same figure. The
# default thread count is 6 (HTTP_PING_WRK_THREADS); HTTP_PING_SHOW_WRK=1 first prints nginx at
# -t 2, 4 and 6 to show where wrk stops being the limit. Three alternating rounds of each server;
# the medians are compared.
# Prints BENCH http_ping_vs_nginx (ratio = ours / nginx, target >= 1) and
# BENCH http_ping_p99_vs_nginx (ratio = our p99 / nginx's p99, target <= 2).
# KORVANE_BUILD names a build directory holding a Release korvane (scripts/bench sets it);
# without it the script builds one. HTTP_PING_DURATION shortens or lengthens the runs.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${KORVANE_BUILD:-}" ]; then
  KORVANE_BUILD=$ROOT/build-bench-http
  cmake -S "$ROOT" -B "$KORVANE_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_BENCH=OFF \
    >/dev/null
  ninja -C "$KORVANE_BUILD" korvane >/dev/null
fi
KORVANE_BIN=$KORVANE_BUILD/korvane
# Ports the system hands out now (others may run benchmarks and tests on this machine).
free_port() {
  python3 -c 'import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM if sys.argv[1] == "tcp" else socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' "$1"
}
OURS_PORT=${HTTP_PING_PORT:-$(free_port tcp)}
NGINX_PORT=${HTTP_PING_NGINX_PORT:-$(free_port tcp)}
while [ "$NGINX_PORT" = "$OURS_PORT" ]; do NGINX_PORT=$(free_port tcp); done
UDP_PORT=$(free_port udp)
DURATION=${HTTP_PING_DURATION:-10s}
WRK_THREADS=${HTTP_PING_WRK_THREADS:-6}
ROUNDS=3
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || {
    echo "http_ping: $tool is missing (scripts/setup installs it)" >&2
    exit 1
  }
done
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

WORK=$(mktemp -d /tmp/korvane-http-ping.XXXXXX)
OURS_PID=
cleanup() {
  if [ -n "$OURS_PID" ] && kill -0 "$OURS_PID" 2>/dev/null; then
    kill -TERM "$OURS_PID" 2>/dev/null || true
    wait "$OURS_PID" 2>/dev/null || true
  fi
  if [ -f "$WORK/nginx.pid" ]; then
    kill -QUIT "$(cat "$WORK/nginx.pid")" 2>/dev/null || true
    for _ in $(seq 50); do [ -f "$WORK/nginx.pid" ] || break; sleep 0.1; done
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

wait_for_port() {
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$1/Ping" && return 0
    sleep 0.05
  done
  echo "http_ping: nothing answers on 127.0.0.1:$1" >&2
  exit 1
}

# korvane writes its logs under the working directory: run it in the scratch directory.
# Default settings but the port; datagrams stay on loopback.
mkdir -p "$WORK/korvane"
printf '{"http_port": %d, "log_level_to_file": 2, "log_level_to_screen": 1, "log_level_to_graylog": 2, "db_driver": "SQLite", "db_host": "127.0.0.1", "db_port": 0, "db_name": "KRVNE"}' \
  "$OURS_PORT" >"$WORK/korvane/Korvane.conf"
(cd "$WORK/korvane" && KORVANE_UDP_BROADCAST=127.255.255.255 KORVANE_UDP_PORT=$UDP_PORT exec "$KORVANE_BIN" >korvane.out 2>&1) &
OURS_PID=$!
wait_for_port "$OURS_PORT"
curl -s -o "$WORK/ping.json" "http://127.0.0.1:$OURS_PORT/Ping"

# The same bytes as a literal of nginx's "return" (escapes \\ \" \n \r; no "$" in an envelope).
BODY=$(python3 -c 'import sys
b = open(sys.argv[1], "rb").read().decode()
print(b.replace("\\", "\\\\").replace("\"", "\\\"").replace("\n", "\\n").replace("\r", "\\r"), end="")' \
  "$WORK/ping.json")
mkdir -p "$WORK/nginx/logs"
cat >"$WORK/nginx/nginx.conf" <<EOF
worker_processes 4;
pid $WORK/nginx.pid;
error_log $WORK/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log $WORK/nginx/logs/access.log;
  keepalive_timeout 0;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT deferred;
    location / {
      default_type application/json;
      return 200 "$BODY";
    }
  }
}
EOF
"$NGINX" -p "$WORK/nginx" -e "$WORK/nginx/logs/error.log" -c "$WORK/nginx/nginx.conf"
wait_for_port "$NGINX_PORT"
curl -s -o "$WORK/nginx.json" "http://127.0.0.1:$NGINX_PORT/Ping"
cmp -s "$WORK/ping.json" "$WORK/nginx.json" || {
  echo "http_ping: nginx does not serve the envelope bytes of Ping" >&2
  exit 1
}

# wrk's latency in milliseconds ("850.00us", "2.10ms", "1.02s").
to_ms() {
  awk -v t="$1" 'BEGIN {
    v = t + 0
    if (t ~ /us$/) v /= 1000; else if (t ~ /ms$/) v += 0; else if (t ~ /s$/) v *= 1000
    printf "%.3f", v }'
}

# One measured run; echoes "<req/s> <p50 ms> <p99 ms> <errors>".
measure() {
  wrk -H 'Connection: close' -c 50 -t "$2" -d "$DURATION" --latency "http://127.0.0.1:$1/Ping" \
    >"$WORK/wrk-$1.txt"
  read -r rps p50 p99 bad < <(awk '
    /Requests\/sec:/ { rps = $2 }
    /^ +50%/ { p50 = $2 }
    /^ +99%/ { p99 = $2 }
    /Non-2xx/ { bad += $NF }
    /Socket errors/ { gsub(",", ""); bad += $4 + $6 + $8 + $10 }
    END { printf "%s %s %s %d\n", rps, p50, p99, bad }' "$WORK/wrk-$1.txt")
  echo "$rps $(to_ms "$p50") $(to_ms "$p99") $bad"
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Warm-up of both, then (once, on request) where wrk stops being the limit.
wrk -H 'Connection: close' -c 50 -t "$WRK_THREADS" -d 2s "http://127.0.0.1:$OURS_PORT/Ping" >/dev/null
wrk -H 'Connection: close' -c 50 -t "$WRK_THREADS" -d 2s "http://127.0.0.1:$NGINX_PORT/Ping" >/dev/null
if [ "${HTTP_PING_SHOW_WRK:-0}" = 1 ]; then
  for t in 2 4 6; do
    read -r rps _ _ _ < <(measure "$NGINX_PORT" "$t")
    echo "INFO http_ping nginx with wrk -t $t: $rps req/s"
  done
fi

OURS_RPS_ALL=() OURS_P50_ALL=() OURS_P99_ALL=() NGINX_RPS_ALL=() NGINX_P50_ALL=() NGINX_P99_ALL=()
OURS_BAD=0 NGINX_BAD=0
for round in $(seq "$ROUNDS"); do
  read -r rps p50 p99 bad < <(measure "$OURS_PORT" "$WRK_THREADS")
  OURS_RPS_ALL+=("$rps") OURS_P50_ALL+=("$p50") OURS_P99_ALL+=("$p99") OURS_BAD=$((OURS_BAD + bad))
  read -r rps p50 p99 bad < <(measure "$NGINX_PORT" "$WRK_THREADS")
  NGINX_RPS_ALL+=("$rps") NGINX_P50_ALL+=("$p50") NGINX_P99_ALL+=("$p99") NGINX_BAD=$((NGINX_BAD + bad))
  echo "INFO http_ping round $round: korvane ${OURS_RPS_ALL[-1]} req/s p99 ${OURS_P99_ALL[-1]} ms," \
    "nginx ${NGINX_RPS_ALL[-1]} req/s p99 ${NGINX_P99_ALL[-1]} ms"
done
OURS_RPS=$(median "${OURS_RPS_ALL[@]}") OURS_P50=$(median "${OURS_P50_ALL[@]}")
OURS_P99=$(median "${OURS_P99_ALL[@]}")
NGINX_RPS=$(median "${NGINX_RPS_ALL[@]}") NGINX_P50=$(median "${NGINX_P50_ALL[@]}")
NGINX_P99=$(median "${NGINX_P99_ALL[@]}")
LOG_LINES=$(find "$WORK/korvane/Omvela/LOGS" -name "*_Korvane.log" -exec cat {} + 2>/dev/null | wc -l)

echo "INFO http_ping korvane p50=${OURS_P50}ms p99=${OURS_P99}ms errors=$OURS_BAD log_lines=$LOG_LINES"
echo "INFO http_ping nginx p50=${NGINX_P50}ms p99=${NGINX_P99}ms errors=$NGINX_BAD (4 workers, access log on)"
echo "INFO http_ping wrk -t $WRK_THREADS -c 50, $ROUNDS alternating rounds of $DURATION, medians"
awk -v ours="$OURS_RPS" -v ref="$NGINX_RPS" 'BEGIN {
  ratio = ref > 0 ? ours / ref : 0
  printf "BENCH http_ping_vs_nginx %.2f req/s ref=%.2f ratio=%.3f target=ratio>=1.00 %s\n",
         ours, ref, ratio, (ratio >= 1) ? "PASS" : "MISS" }'
awk -v ours="$OURS_P99" -v ref="$NGINX_P99" 'BEGIN {
  ratio = ref > 0 ? ours / ref : 0
  printf "BENCH http_ping_p99_vs_nginx %.3f ms ref=%.3f ratio=%.3f target=ratio<=2.00 %s\n",
         ours, ref, ratio, (ratio > 0 && ratio <= 2) ? "PASS" : "MISS" }'
