#!/usr/bin/env bash
# Upload of a 1,000-row offline queue to the fake OFD on loopback against the bare exchange.
set -euo pipefail
"$KORVANE_BUILD/bench/offline_queue_bench" --benchmark_format=console 2>/dev/null | grep '^BENCH'
