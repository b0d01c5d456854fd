# Sourced by scripts/bench: `run_bench_scripts SCRIPT...` runs every script, also after one has
# failed, so that one failing program costs its own figures only. Each script's output passes
# through as it comes; a failure is told at once with the script's last lines (its program's
# last words), the failed scripts are named again at the end, and the call then fails.
run_bench_scripts() {
  local script rc last failed=() count=0
  last=$(mktemp)
  for script in "$@"; do
    [ -f "$script" ] || continue
    count=$((count + 1))
    # stderr goes on to the inherited descriptor through tee, which keeps a copy to quote from.
    { bash "$script" 2>&1 1>&3 3>&- | tee "$last" >&2 && rc=0 || rc=${PIPESTATUS[0]}; } 3>&1
    if [ "$rc" -ne 0 ]; then
      echo "scripts/bench: $script failed with status $rc; its last lines:" >&2
      tail -n 8 "$last" | sed 's/^/  /' >&2
      failed+=("$script")
    fi
  done
  rm -f "$last"
  if [ "${#failed[@]}" -gt 0 ]; then
    echo "scripts/bench: ${#failed[@]} of $count scripts failed: ${failed[*]}" >&2
    return 1
  fi
}
