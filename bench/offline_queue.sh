#!/usr/bin/env bash
# Upload of an offline queue to the fake OFD on loopback against a bare exchange and a commit per
# row, in alternating rounds.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/program.bash"
bench_program "$KORVANE_BUILD/bench/offline_queue_bench" --benchmark_format=console
