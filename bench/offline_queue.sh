#!/usr/bin/env bash
# Upload of an offline queue to the fake OFD on loopback against a bare exchange and a commit per
# row, in alternating rounds.
set -euo pipefail
"$KORVANE_BUILD/bench/offline_queue_bench" --benchmark_format=console 2>/dev/null | grep '^BENCH'
