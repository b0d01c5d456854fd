#!/usr/bin/env bash
# From instance A taking a register to instance B's busy list holding the entry (two real
# instances in network namespaces the program makes), against one bare datagram between them.
set -euo pipefail
"$KORVANE_BUILD/bench/udp_busy_bench" | grep -E '^(INFO|BENCH)'
