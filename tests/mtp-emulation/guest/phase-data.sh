# Data phase (xHCI): Tolvern's transcripts over the emulated device, then the benchmark.
. /tolvern.sh
. /test.env
FAILED=0
start_tolvern
step 12 "read properties from: " DEVICE
object_id s00010001/data/hello.txt
hello=$OBJ
check puid-resolves "$(echo "$hello" | cut -c1)" o
step 12 "read properties from: " "$hello"
step 3 "wish to transfer: " "$hello"
check get-content "$(cat /tmp/hello.txt)" "$HELLO_TEXT"
object_id s00010001/data
data=$OBJ
step 6 "transferred under: " "$data" "File name (empty to cancel): " /upload/holiday.jpg
check_grep send-reported "was transferred to the device" "$OUT"
step 10 "created under: " "$data" "folder to create: " NewFolder
check_grep mkdir-reported "was created on the device" "$OUT"
object_id s00010001/data/delete-me.txt
doomed=$OBJ
step 4 "wish to delete: " "$doomed"
step 2
check_grep list-shows-storage "s00010001" "$OUT"
stop_tolvern
grep -q "Failed\|==>" "$OUT" && { echo "CHECK FAIL transcript-has-failures"; FAILED=1; }
# libmtp announces detected devices on standard output; Tolvern's output must be its own.
check stdout-without-detection-chatter "$(grep -c "VID=" "$OUT")" 0
echo "TRANSCRIPT-BEGIN"
grep -v "^ *o[0-9A-F]\{8\}\$" "$OUT" | head -600
echo "TRANSCRIPT-END"
echo "STDERR-BEGIN"; head -50 /tmp/tolvern.err; echo "STDERR-END"

MtpGuestBench list many "mtp-files > /tmp/mtp-files.out 2>&1" || FAILED=1
id=$(awk '/File ID:/{id=$3} /Filename: big.bin/{print id; exit}' /tmp/mtp-files.out)
check reference-lists-big "$([ -n "$id" ] && echo yes)" yes
MtpGuestBench get big/big.bin /tmp/ours.bin "mtp-getfile $id /tmp/reference.bin > /dev/null 2>&1" || FAILED=1
check get-big-ours "$(sha256sum /tmp/ours.bin | cut -d' ' -f1)" "$BIG_SHA256"
check get-big-reference "$(sha256sum /tmp/reference.bin | cut -d' ' -f1)" "$BIG_SHA256"
exit $FAILED
