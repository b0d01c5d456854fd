#!/usr/bin/env bash
# Decoding of 10,000 journalled ticket envelopes by our codec against the library's own parser.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/program.bash"
bench_program "$KORVANE_BUILD/bench/codec_bench" --benchmark_format=console
