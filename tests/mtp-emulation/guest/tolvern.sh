# Drives Tolvern through a FIFO, answering its prompts one at a time, so that an answer can
# depend on what it printed before (object identifiers differ per session). Where Tolvern
# stands is read from its output alone (the menu prompts it has printed), never from a shell
# variable, so a step run inside $(...) keeps the next one in step.
OUT=/tmp/tolvern.out
MENU="Enter number selection: "
start_tolvern() {
  rm -f /tmp/tolvern.in
  mkfifo /tmp/tolvern.in
  : >"$OUT"
  Tolvern </tmp/tolvern.in >"$OUT" 2>/tmp/tolvern.err &
  TOLVERN_PID=$!
  exec 3>/tmp/tolvern.in
  await "Enter the index of the device you wish to use: " && answer 0 && await "$MENU" 1
}
answer() { printf '%s\n' "$1" >&3; }
count() { grep -F -o -- "$1" "$OUT" | wc -l; }
# Waits until text has appeared count times in the output.
await() {
  n=0
  while [ "$(count "$1")" -lt "${2:-1}" ]; do
    n=$((n + 1))
    if [ $n -gt "${AWAIT_LIMIT:-600}" ]; then
      echo "CHECK FAIL timeout waiting for: $1"
      FAILED=1
      return 1
    fi
    sleep 0.1
  done
}
# step ENTRY [PROMPT ANSWER]...: chooses a menu entry, answers its prompts in order and waits
# until it has finished (the menu asks again). Every step returns only once the menu is back,
# so the prompts printed so far are the ones of the steps before.
step() {
  menus=$(count "$MENU")
  pending="$1"
  shift
  while [ $# -ge 2 ]; do
    seen=$(count "$1")
    answer "$pending"
    await "$1" $((seen + 1)) || return 1
    pending="$2"
    shift 2
  done
  answer "$pending"
  await "$MENU" $((menus + 1))
}
# Ends Tolvern through its menu; one still running 10 s later has hung (it is killed).
stop_tolvern() {
  answer 99
  exec 3>&-
  n=0
  while running $TOLVERN_PID && [ $n -lt 100 ]; do
    sleep 0.1
    n=$((n + 1))
  done
  if running $TOLVERN_PID; then
    echo "CHECK FAIL tolvern-exits: still running 10 s after 99"
    FAILED=1
    kill -9 $TOLVERN_PID
  fi
  echo "TOLVERN-EXIT after $((n / 10)).$((n % 10)) s"  # how long the end took, for the log
  wait $TOLVERN_PID
}
# True while the process runs (a child that has ended but is not yet waited for is a zombie,
# and one that has been waited for has no stat at all).
running() {
  state=$(sed 's/.*) //' /proc/$1/stat 2>/dev/null)
  [ -n "$state" ] && [ "${state%% *}" != Z ]
}
# The object identifier of a storage path, by menu entry 14, into OBJ (set here rather than
# printed for a $(...), so that a failed wait still counts as a failure).
object_id() {
  OBJ=
  step 14 "Persistant Unique Identifier of the object" "$1" || return 1
  OBJ=$(grep -o "relates to object identifier \"[^\"]*\"" "$OUT" | tail -1 | sed 's/.*"\(.*\)"/\1/')
}
check() {
  if [ "$2" = "$3" ]; then echo "CHECK PASS $1"; else echo "CHECK FAIL $1: got [$2] expected [$3]"; FAILED=1; fi
}
check_grep() {
  if grep -q -- "$2" "$3"; then echo "CHECK PASS $1"; else echo "CHECK FAIL $1: no [$2] in $3"; FAILED=1; fi
}
# Prints Tolvern's output between markers, without the menus, the progress lines and the
# listings' thousands of generated files, then what it wrote to standard error.
show_transcript() {
  echo "TRANSCRIPT-BEGIN"
  grep -v -e "bytes from the source stream" -e "IMG_[0-9]*\.jpg\$" -e "file-[0-9]*\.txt\$" "$OUT" |
    awk '/^Orvel Tolvern Application/ {menu = 1} menu && sub(/^Enter number selection: /, "[menu] ") {menu = 0} !menu' |
    head -600
  echo "TRANSCRIPT-END"
  echo "STDERR-BEGIN"
  grep -v "UNKNOWN in libmtp\|report this VID\|Android device detected" /tmp/tolvern.err | head -50
  echo "STDERR-END"
}
