#!/usr/bin/env bash
# How soon a register sold on without pause is online again once its OFD answers, against the same
# register idle (online_again_under_load_s). The INFO line (both times, failures) goes to stderr.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/program.bash"
bench_program "$KORVANE_BUILD/bench/online_again_bench"
