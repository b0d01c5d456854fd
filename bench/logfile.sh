#!/usr/bin/env bash
# GetLogFile of a 100 MB day log over HTTP (korvane packs the ZIP and sends it; curl on loopback
# takes it into /dev/null) against `gzip -6` of the same file into /dev/null. Rounds alternate
# between the two, which goes first alternates too; medians are compared.
# Prints BENCH logfile_zip_vs_gzip (ratio = ours / gzip, target <= 1.5) and
# BENCH logfile_zip_peak_rss_growth: how far korvane's resident set rose above its size before the
# request, the high-water mark being reset before each one (/proc/<pid>/clear_refs), against the
# 64 MB the service promises for any log size.
# KORVANE_BUILD names the build directory holding korvane (scripts/bench sets it and builds it).
# LOGFILE_ROUNDS changes the number of rounds.
set -euo pipefail
KORVANE_BIN=${KORVANE_BUILD:?the build directory (scripts/bench sets it)}/korvane
[ -x "$KORVANE_BIN" ] || {
  echo "logfile: no korvane in $KORVANE_BUILD" >&2
  exit 1
}
ROUNDS=${LOGFILE_ROUNDS:-5}
LOG_MB=100
PIN=5824
DAY=2024-05-01
for tool in curl gzip python3; do
  command -v "$tool" >/dev/null || {
    echo "logfile: $tool is missing" >&2
    exit 1
  }
done

free_port() {
  python3 -c 'import socket, sys
s = socket.socket(socket.AF_INET, getattr(socket, sys.argv[1]))
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])' "$1"
}

WORK=$(mktemp -d /tmp/korvane-logfile.XXXXXX)
PID=
cleanup() {
  if [ -n "$PID" ] && kill -0 "$PID" 2>/dev/null; then
    kill -TERM "$PID" 2>/dev/null || true
    wait "$PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

PORT=$(free_port SOCK_STREAM)
UDP_PORT=$(free_port SOCK_DGRAM)
mkdir -p "$WORK/korvane"
printf '{"http_port": %d, "log_level_to_file": 2, "log_level_to_screen": 0, "db_driver": "SQLite", "db_name": "KRVNE"}' \
  "$PORT" >"$WORK/korvane/Korvane.conf"
(cd "$WORK/korvane" && KORVANE_UDP_BROADCAST=127.255.255.255 KORVANE_UDP_PORT=$UDP_PORT \
  KORVANE_ADMIN_PIN=$PIN exec "$KORVANE_BIN" >korvane.out 2>&1) &
PID=$!
for _ in $(seq 200); do
  curl -s -o /dev/null "http://127.0.0.1:$PORT/Ping" && break
  kill -0 "$PID" 2>/dev/null || {
    echo "logfile: korvane did not start: $(cat "$WORK/korvane/korvane.out")" >&2
    exit 1
  }
  sleep 0.05
done

# Log lines as the REST frame writes them, numbers changing from line to line.
LOG=$WORK/korvane/Omvela/LOGS/$DAY/${DAY}_Korvane.log
mkdir -p "$(dirname "$LOG")"
python3 - "$LOG" "$LOG_MB" <<'EOF'
import sys
path, mb = sys.argv[1], int(sys.argv[2])
limit = mb << 20
with open(path, "w") as f:
    n = written = 0
    chunk = []
    while written < limit:
        line = ("[2024-05-01 13:%02d:%02d.%03d]: [%d] REST POST /TradeOperation from 127.0.0.1: "
                '{"kkm_ofd_id": %d, "sum": %d, "items": [{"name": "Item %d", "price": %d}]}\n'
                % (n % 60, n % 47, n % 1000, 1714557600123 + n, 3000 + n % 17, n % 100000,
                   n % 997, n % 5000))
        chunk.append(line)
        written += len(line)
        n += 1
        if len(chunk) == 10000:
            f.write("".join(chunk))
            chunk = []
    f.write("".join(chunk))
EOF

# The day's log asked for as a front end asks: the keys as a JSON body.
get_log() {
  curl -s -H "Authorization: Bearer $PIN" -H "Content-Type: application/json" \
    -d "{\"p\": \"cc\", \"d\": \"$DAY\"}" "$@" "http://127.0.0.1:$PORT/GetLogFile"
}
status_kb() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$PID/status"; }
ours_ms=()
gzip_ms=()
growth_kb=0
ours() {
  echo 5 >"/proc/$PID/clear_refs"
  local before start end code peak
  before=$(status_kb VmRSS)
  start=$(date +%s%N)
  code=$(get_log -o /dev/null -w '%{http_code}')
  end=$(date +%s%N)
  peak=$(status_kb VmHWM)
  [ "$code" = 200 ] || {
    echo "logfile: GetLogFile answered $code" >&2
    exit 1
  }
  ours_ms+=("$(((end - start) / 1000000))")
  [ $((peak - before)) -gt "$growth_kb" ] && growth_kb=$((peak - before))
  return 0
}
ref() {
  local start end
  start=$(date +%s%N)
  gzip -6 -c "$LOG" >/dev/null
  end=$(date +%s%N)
  gzip_ms+=("$(((end - start) / 1000000))")
}

# The archive is checked once: one entry, the file's name and bytes.
get_log -o "$WORK/check.zip"
python3 - "$WORK/check.zip" "$LOG" "${DAY}_Korvane.log" <<'EOF' || exit 1
import sys, zipfile, zlib
z = zipfile.ZipFile(sys.argv[1])
names = z.namelist()
crc = 0
with open(sys.argv[2], "rb") as f:
    for block in iter(lambda: f.read(1 << 20), b""):
        crc = zlib.crc32(block, crc)
info = z.getinfo(names[0]) if names == [sys.argv[3]] else None
if info is None or info.compress_type != zipfile.ZIP_DEFLATED or info.CRC != crc or z.testzip():
    sys.exit("logfile: the archive does not hold the log as it is")
EOF
rm -f "$WORK/check.zip"

for round in $(seq "$ROUNDS"); do
  if [ $((round % 2)) -eq 1 ]; then
    ours
    ref
  else
    ref
    ours
  fi
done

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
OURS=$(median "${ours_ms[@]}")
GZIP=$(median "${gzip_ms[@]}")
echo "INFO logfile_zip_vs_gzip ${LOG_MB} MB: GetLogFile ${ours_ms[*]} ms, gzip -6 ${gzip_ms[*]} ms" >&2
awk -v ours="$OURS" -v ref="$GZIP" 'BEGIN {
  ratio = ref > 0 ? ours / ref : 0
  printf "BENCH logfile_zip_vs_gzip %.2f ms ref=%.2f ratio=%.3f target=ratio<=1.50 %s\n",
         ours, ref, ratio, ratio <= 1.5 ? "PASS" : "MISS" }'
awk -v kb="$growth_kb" 'BEGIN {
  mb = kb / 1024; ratio = mb / 64
  printf "BENCH logfile_zip_peak_rss_growth %.2f MB ref=64.00 ratio=%.3f target=ratio<1.00 %s\n",
         mb, ratio, ratio < 1 ? "PASS" : "MISS" }'
