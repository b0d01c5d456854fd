# Sourced by the benchmark scripts (not a benchmark itself: scripts/bench runs bench/*.sh only).
#
#   bench_program <program> [<argument>...]
#
# runs a benchmark program: its INFO lines (from either stream) go to stderr, its BENCH lines to
# stdout, and the rest of what it writes (a benchmark library's tables and context) is left out.
# When it fails, or prints no BENCH line, its last lines say why on stderr and the call fails.
bench_program() {
  local out rc=0 errors why=
  errors=$(mktemp)
  out="$("$@" 2>"$errors")" || rc=$?
  grep -h '^INFO' - "$errors" <<<"$out" >&2 || true
  if [ "$rc" -ne 0 ]; then
    why="failed with status $rc"
    grep '^BENCH' <<<"$out" || true
  elif ! grep '^BENCH' <<<"$out"; then
    why="printed no BENCH line"
    rc=1
  fi
  if [ -n "$why" ]; then
    echo "${1##*/} $why; its last lines:" >&2
    { grep -vE '^(INFO|BENCH|$)' <<<"$out" | tail -n 5 || true; tail -n 5 "$errors"; } |
      sed 's/^/  /' >&2
  fi
  rm -f "$errors"
  return "$rc"
}
