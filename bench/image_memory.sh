#!/usr/bin/env bash
# GetDocumentImage at the largest size: the peak RSS growth with 8 concurrent requests against one
# request alone (image_peak_rss_8_max_size_requests_mb). INFO lines go to stderr.
# IMAGE_ROUNDS changes the number of rounds (3).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/program.bash"
bench_program "$KORVANE_BUILD/bench/image_memory_bench"
