# Times the phases of a script and prints them at the end, also when a phase fails.
# Source it, then run each step as `phase "name" command args...`. A script called
# from another one that sources this file adds its phases to the caller's table.
if [ -z "${TARROW_PHASE_LOG:-}" ]; then
  TARROW_PHASE_LOG=$(mktemp)
  export TARROW_PHASE_LOG
  trap 'print_phases; rm -f "$TARROW_PHASE_LOG"' EXIT
fi

phase() {
  local name="$1" start=$SECONDS rc=0
  shift
  echo "== $name"
  "$@" || rc=$?
  printf '%s\t%d\t%s\n' "$name" $((SECONDS - start)) "$([ "$rc" -eq 0 ] && echo ok || echo "FAILED ($rc)")" >>"$TARROW_PHASE_LOG"
  return "$rc"
}

print_phases() {
  [ -s "$TARROW_PHASE_LOG" ] || return 0
  echo
  echo "phase times:"
  awk -F '\t' '{ printf "  %-44s %6d s  %s\n", $1, $2, $3; t += $2 } END { printf "  %-44s %6d s\n", "total", t }' "$TARROW_PHASE_LOG"
}
