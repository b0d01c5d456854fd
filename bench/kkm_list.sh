#!/usr/bin/env bash
# GetKKMList over HTTP by an administrator bound to 10 of 1,000 stored registers, against the
# same call with those 10 stored alone (two korvane processes on loopback, alternating rounds).
set -euo pipefail
out="$("$KORVANE_BUILD/bench/kkm_list_bench" 2>/dev/null)"
grep '^INFO' <<<"$out" >&2 || true
grep '^BENCH' <<<"$out"
