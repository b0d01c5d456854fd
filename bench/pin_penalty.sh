#!/usr/bin/env bash
# PIN guessing over HTTP: one address in penalty with 64 guessers against one guess per penalty
# delay (pin_guesses_per_second_in_penalty); 10 and 40 addresses of 64 guessers against one
# (pin_guesses_per_second_10_addresses, pin_guesses_per_second_40_addresses); SaveOperator PIN
# probes by one administrator against one guess per delay (saveoperator_pin_probes_per_second).
# INFO lines go to stderr.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/program.bash"
bench_program "$KORVANE_BUILD/bench/pin_penalty_bench"
