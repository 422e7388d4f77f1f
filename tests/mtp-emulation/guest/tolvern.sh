# Drives Tolvern through a FIFO, answering its prompts one at a time, so that an answer can
# depend on what it printed before (object identifiers differ per session).
OUT=/tmp/tolvern.out
start_tolvern() {
  rm -f /tmp/tolvern.in
  mkfifo /tmp/tolvern.in
  : >"$OUT"
  Tolvern </tmp/tolvern.in >"$OUT" 2>/tmp/tolvern.err &
  TOLVERN_PID=$!
  exec 3>/tmp/tolvern.in
  MENUS=0
}
answer() { printf '%s\n' "$1" >&3; }
# Waits until pattern has appeared count times in the output.
await() {
  n=0
  while [ "$(grep -o -- "$1" "$OUT" | wc -l)" -lt "${2:-1}" ]; do
    n=$((n + 1))
    if [ $n -gt 1200 ]; then
      echo "CHECK FAIL timeout waiting for: $1"
      return 1
    fi
    sleep 0.1
  done
}
menu() {
  MENUS=$((MENUS + 1))
  await "Enter number selection: " $MENUS && answer "$1"
}
stop_tolvern() {
  menu 99
  exec 3>&-
  wait $TOLVERN_PID
}
# The object identifier of a storage path, by menu entry 14.
object_id() {
  menu 14
  await "Persistant Unique Identifier" $((MENUS)) >/dev/null
  answer "$1"
  menu_done
  grep -o "relates to object identifier \"[^\"]*\"" "$OUT" | tail -1 | sed 's/.*"\(.*\)"/\1/'
}
# Waits until the entry just answered has printed its results: the next menu prompt.
menu_done() { await "Enter number selection: " $((MENUS + 1)); }
check() {
  if [ "$2" = "$3" ]; then echo "CHECK PASS $1"; else echo "CHECK FAIL $1: got [$2] expected [$3]"; FAILED=1; fi
}
check_grep() {
  if grep -q -- "$2" "$3"; then echo "CHECK PASS $1"; else echo "CHECK FAIL $1: no [$2] in $3"; FAILED=1; fi
}
