#!/usr/bin/env bash
# Logger throughput from 16 threads against a raw file written by one thread.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/program.bash"
bench_program "$KORVANE_BUILD/bench/logger_bench" --benchmark_format=console
