# The transcript every responder runs, in a Tolvern session of its own: it reads the device's
# properties, resolves a path to an object, reads a file's properties, copies the file out,
# sends a picture, creates a folder, deletes a file and lists all content. $1 is the first
# storage's identifier; below it the device holds data/hello.txt (HELLO_TEXT) and
# data/delete-me.txt, and the guest /upload/holiday.jpg.
common_transcript() {
  storage=$1
  start_tolvern
  step 12 "read properties from: " DEVICE
  object_id "$storage/data/hello.txt"
  hello=$OBJ
  check puid-resolves "$(echo "$hello" | cut -c1)" o
  step 12 "read properties from: " "$hello"
  step 3 "wish to transfer: " "$hello"
  check get-content "$(cat /tmp/hello.txt)" "$HELLO_TEXT"
  object_id "$storage/data"
  data=$OBJ
  step 6 "transferred under: " "$data" "File name (empty to cancel): " /upload/holiday.jpg
  check_grep send-reported "was transferred to the device" "$OUT"
  step 10 "created under: " "$data" "folder to create: " NewFolder
  check_grep mkdir-reported "was created on the device" "$OUT"
  object_id "$storage/data/delete-me.txt"
  step 4 "wish to delete: " "$OBJ"
  check_grep delete-reported "was deleted from the device" "$OUT"
  step 2
  check_grep list-shows-storage "$storage" "$OUT"
  stop_tolvern
  check transcript-without-failures "$(grep -c "Failed\|==>" "$OUT")" 0
  # libmtp announces detected devices on standard output; Tolvern's output must be its own.
  check stdout-without-detection-chatter "$(grep -c "VID=" "$OUT")" 0
  show_transcript
}
