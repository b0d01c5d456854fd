#!/usr/bin/env bash
# Decoding of 10,000 journalled ticket envelopes by our codec against the library's own parser.
set -euo pipefail
"$KORVANE_BUILD/bench/codec_bench" --benchmark_format=console 2>/dev/null | grep '^BENCH'
