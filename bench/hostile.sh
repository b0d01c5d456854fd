#!/usr/bin/env bash
# Decoding hostile OFD answers within the frame limit against a normal answer's decode.
set -euo pipefail
"$KORVANE_BUILD/bench/hostile_bench" | tee /dev/stderr | grep '^BENCH'
