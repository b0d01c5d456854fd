#!/usr/bin/env bash
# Hostile input against what it must not cost: decoding hostile OFD answers within the frame limit
# against a normal answer's decode (hostile_answer_ms); eight callers' 3 MB sales of a million
# items against another tenant's sale and one bare exchange, with the service's peak memory
# (big_bodies_other_sale_vs_exchange); and the service's memory 30 s after a burst of large valid
# requests against its start (rss_30s_after_burst_mb). INFO lines go to stderr.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/program.bash"
# Every figure is taken even when one run fails; the script then fails at its end.
failed=0
for what in answers big_bodies burst; do
  bench_program "$KORVANE_BUILD/bench/hostile_bench" "$what" || failed=1
done
exit "$failed"
