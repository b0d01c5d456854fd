#!/usr/bin/env bash
# Logger throughput from 16 threads against a raw file written by one thread.
set -euo pipefail
"$KORVANE_BUILD/bench/logger_bench" --benchmark_format=console 2>/dev/null | grep '^BENCH'
