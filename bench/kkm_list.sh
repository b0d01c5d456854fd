#!/usr/bin/env bash
# GetKKMList over HTTP by an administrator bound to 10 of 1,000 stored registers, against the
# same call with those 10 stored alone (two korvane processes on loopback, alternating rounds).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/program.bash"
bench_program "$KORVANE_BUILD/bench/kkm_list_bench"
