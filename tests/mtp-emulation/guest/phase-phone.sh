# Phone phase (umtprd over dummy_hcd): the common transcript, what only this responder offers
# (rename, sizes above 4 GiB, several storages, a read-only one, property lists) and what a
# phone user does. It ends with a manifest of the device's files and the local copies, which
# the host checks against what it put there.
. /tolvern.sh
. /transcript.sh
. /gadget.sh
FAILED=0
AWAIT_LIMIT=1200
M=/srv/mtp/main
S=sFFFF0001
ADDED="{A726DA95-E207-4B02-8D44-BEF2E86CBFFC}"
REMOVED="{BE82AB88-A52C-4823-96E5-D0272671FC38}"
UPDATED="{1445A759-2E01-485D-9F27-FF07DAE697AB}"
skip() { echo "SKIP $1: $2"; }
same() { cmp -s "$1" "$2" && echo same; }
# appears TEXT COUNT TENTHS: true once TEXT has appeared COUNT times, within TENTHS tenths of a
# second (a wait that may end without it).
appears() {
  n=0
  while [ "$(count "$1")" -lt "$2" ]; do
    n=$((n + 1))
    [ $n -gt "$3" ] && return 1
    sleep 0.1
  done
}
# The number of failure lines and refused deletes Tolvern has printed so far.
failures() { echo $(($(count "==>") + $(count "failed to be deleted"))); }

# A 5 GiB object, sparse; marked just below 4 GiB, across it, past it, at 4.5 GiB and at its end.
mkdir -p $M/huge
truncate -s 5368709120 $M/huge/huge.bin
mark() { printf '%s' "$2" | dd of=$M/huge/huge.bin bs=1 seek="$1" conv=notrunc 2>/dev/null; }
mark 4294967000 Y
mark 4294967290 across-4GiB
mark 4294967396 Z
mark 4831838208 "four and a half GiB in"
mark 5368709116 LAST

gadget_up /etc/umtprd/umtprd.conf || {
  echo "CHECK FAIL gadget-up"
  exit 1
}
common_transcript $S

# --- speed against libmtp's tools: the whole device listed by Tolvern's menu 2, a 50 MiB video
# copied out
MtpGuestBench versus "printf '0\\n2\\n99\\n' | Tolvern >/tmp/menu2.out 2>/dev/null" "mtp-files > /tmp/mtp-files.out 2>&1" ||
  FAILED=1
check menu2-lists-photos "$(grep -c "IMG_[0-9]*\.jpg\$" /tmp/menu2.out)" 2000
id=$(awk '/File ID:/{id=$3} /Filename: video.mp4/{print id; exit}' /tmp/mtp-files.out)
check reference-lists-video "$([ -n "$id" ] && echo yes)" yes
MtpGuestBench get video/video.mp4 /tmp/ours.mp4 "mtp-getfile $id /tmp/reference.mp4 > /dev/null 2>&1" || FAILED=1
check get-video-ours "$(same /tmp/ours.mp4 $M/video/video.mp4)" same
check get-video-reference "$(same /tmp/reference.mp4 $M/video/video.mp4)" same
rm -f /tmp/ours.mp4 /tmp/reference.mp4

# --- the window's copy keeps the device's modification times
mkdir -p /tmp/window
MtpGuestBench copy /tmp/window video/video.mp4 "names/grüße.txt" data/hello.txt >/dev/null || FAILED=1
for f in video/video.mp4 "names/grüße.txt" data/hello.txt; do
  name=${f##*/}
  check "window-copy-content-$name" "$(same "/tmp/window/$name" "$M/$f")" same
  check "window-copy-time-$name" "$(stat -c %Y "/tmp/window/$name")" "$(stat -c %Y "$M/$f")"
done

# --- an object above 4 GiB: its size as listed, and 16 bytes wherever one stream seeks to, out
# to 4.5 GiB, back below 4 GiB, across it, to the end and past it; each compared with the file
check size-above-4GiB "$(MtpGuestBench size huge/huge.bin | grep ^SIZE)" "SIZE 5368709120"
offsets="4831838208 4294967000 4294967290 4294967396 5368709116 5368709200"
MtpGuestBench peek huge/huge.bin $offsets >/tmp/peek.out || FAILED=1
cat /tmp/peek.out
for o in $offsets; do
  hex=$(dd if=$M/huge/huge.bin bs=1 skip="$o" count=16 2>/dev/null | od -An -v -tx1 | tr -d ' \n')
  check "seek-and-read-at-$o" "$(sed -n "s/^PEEK offset=$o \(result=[^ ]* position=[^ ]* hex=[0-9a-f]*\) .*/\1/p" /tmp/peek.out)" \
    "result=0x00000000 position=$o hex=$hex"
done

# --- one Tolvern session: what only this responder offers, and a phone user's operations
start_tolvern
object_id $S/data/rename-me.txt
step 13 "write properties on: " "$OBJ" "for the object \"$OBJ\": " renamed.txt
check_grep rename-allowed "WPD_OBJECT_NAME reports TRUE" "$OUT"
check rename-on-device "$(cat $M/data/renamed.txt 2>/dev/null)|$(ls $M/data | grep -c rename-me)" "rename me|0"
object_id $S/data/move-me.txt
step 5
check_grep move-not-offered "does not support the move operation" "$OUT"

step 16
for s in sFFFF0001 sFFFF0002 sFFFF0003; do check_grep "storage-listed-$s" "$s" "$OUT"; done
object_id sFFFF0002/sub/two.txt
step 3 "wish to transfer: " "$OBJ"
check copy-from-second-storage "$(same /tmp/two.txt /srv/mtp/second/sub/two.txt)" same
before=$(failures)
step 6 "transferred under: " sFFFF0003 "File name (empty to cancel): " /upload/holiday.jpg
check read-only-send-refused "$([ "$(failures)" -gt "$before" ] && echo refused)|$(ls /srv/mtp/ro)" "refused|ro.txt"
object_id sFFFF0003/ro.txt
before=$(failures)
step 4 "wish to delete: " "$OBJ"
check read-only-delete-refused "$([ "$(failures)" -gt "$before" ] && echo refused)|$(cat /srv/mtp/ro/ro.txt)" "refused|read only"

# Names beyond ASCII, both ways.
for name in grüße.txt 日本語.txt; do
  object_id "$S/names/$name"
  step 3 "wish to transfer: " "$OBJ"
  check "copy-out-$name" "$(same "/tmp/$name" "$M/names/$name")" same
done
object_id $S/names
step 6 "transferred under: " "$OBJ" "File name (empty to cancel): " "/upload/Straße-東京.jpg"
check send-Straße-東京.jpg "$(same "/upload/Straße-東京.jpg" "$M/names/Straße-東京.jpg")" same

# A 50 MiB send and a 50 MiB copy out.
object_id $S/video
step 6 "transferred under: " "$OBJ" "File name (empty to cancel): " /upload/clip.jpg
check send-50MiB "$(same /upload/clip.jpg $M/video/clip.jpg)" same
object_id $S/video/video.mp4
step 3 "wish to transfer: " "$OBJ"
check copy-out-50MiB "$(same /tmp/video.mp4 $M/video/video.mp4)" same

# A folder with content is not deleted.
object_id $S/album
step 4 "wish to delete: " "$OBJ"
check_grep full-folder-refused "The object \"$OBJ\" failed to be deleted" "$OUT"
stop_tolvern
show_transcript
# The reason reaches the caller with the object's result: the folder is not empty.
check full-folder-refused-with-reason "$(MtpGuestBench delete album | grep ^DELETE)" "DELETE call=0x00000001 object=0x80070091"
check full-folder-kept "$(ls $M/album | wc -l)" 2

# --- events: a file added, a file changed and a file removed in a folder of the session
start_tolvern
object_id $S/events/kept.txt
step 19
sleep 1
printf 'new' >$M/events/added.txt
AWAIT_LIMIT=150 await "$ADDED" 1
sleep 1
seen=$(count "$UPDATED")
printf ' and changed' >>$M/events/kept.txt
appears "$UPDATED" $((seen + 1)) 50
rm $M/events/added.txt
AWAIT_LIMIT=150 await "$REMOVED" 1
step 20
stop_tolvern
for e in added:$ADDED removed:$REMOVED; do check_grep "event-${e%%:*}" "${e#*:}" "$OUT"; done
# libmtp hands a changed object on as an event without a kind or the object it names; the
# driver can report it only where libmtp passes the object on.
if grep -q -- "$UPDATED" "$OUT"; then
  echo "CHECK PASS event-changed"
elif grep -q "PTP_EC_ObjectInfoChanged" /tmp/tolvern.err; then  # written when Tolvern ends
  skip event-changed "the device sent ObjectInfoChanged, but this libmtp passes it on without the object it names"
else
  echo "CHECK FAIL event-changed: the device sent no ObjectInfoChanged"
  FAILED=1
fi
check stdout-without-event-chatter "$(grep -c "Received event" "$OUT")" 0
show_transcript

# --- a second program while the device is busy
start_tolvern
printf '0\n99\n' | timeout 60 Tolvern >/tmp/second.out 2>/tmp/second.err
check_grep second-program-told-busy "800700AA" /tmp/second.out
stop_tolvern
echo "SECOND-BEGIN"
grep "==>" /tmp/second.out
echo "SECOND-END"

# --- the cable pulled in the middle of a copy out: a clean failure and no local file
mkdir -p /tmp/pulled
cd /tmp/pulled
start_tolvern
object_id $S/video/video.mp4
menus=$(count "$MENU")
answer 3
await "wish to transfer: " 1
answer "$OBJ"
# Pulled once 4 MiB of the copy are written. Tolvern writes its output to a file in large blocks,
# so its progress lines may come only when the copy is nearly done; what it has written so far
# (its I/O count) tells where the copy is.
written() { sed -n 's/^wchar: //p' /proc/$TOLVERN_PID/io 2>/dev/null; }
base=$(written)
n=0
while [ $(($(written) + 0 - ${base:-0})) -lt 4194304 ] && [ "$(count "$MENU")" -le "$menus" ] && [ $n -lt 1200 ]; do
  sleep 0.05
  n=$((n + 1))
done
unplug
await "$MENU" $((menus + 1))
check_grep pulled-copy-fails "Failed to transfer object from device" "$OUT"
check pulled-leaves-no-file "$(ls -A /tmp/pulled)" ""
check pulled-copy-says-not-connected "$(grep "Failed to transfer object from device" "$OUT" | grep -o "[$][0-9A-F]\{8\}" | head -1)" '$8007048F'
stop_tolvern
show_transcript
cd /tmp
gadget_down

# --- the bulk write (menu 24) asks for a name for every object: a device of two files
conf=/tmp/bulk.conf
grep -v "^storage" /etc/umtprd/umtprd.conf >$conf
echo 'storage "/srv/bulk" "Bulk storage" "rw"' >>$conf
gadget_up $conf || echo "CHECK FAIL gadget-up-bulk"
start_tolvern
step 23
check_grep property-list-a "a.txt" "$OUT"
check_grep property-list-b "b.txt" "$OUT"
step 24 "NewName0" Phone "NewName1" Storage "NewName2" first.txt "NewName3" second.txt
check bulk-rename-names "$(ls /srv/bulk | tr '\n' ' ')" "first.txt second.txt "
check bulk-rename-content "$(for f in /srv/bulk/*; do cat "$f" && echo; done | sort | tr -d '\n')" "AB"
stop_tolvern
show_transcript
gadget_down

if [ "$LONG" = 1 ]; then
  # The whole 5 GiB object through the driver, front to back, with the bytes around 4 GiB.
  gadget_up /etc/umtprd/umtprd.conf || echo "CHECK FAIL gadget-up-long"
  MtpGuestBench whole huge/huge.bin 4294967000 4294967396 5368709119 >/tmp/whole.out || FAILED=1
  cat /tmp/whole.out
  check read-below-4GiB "$(grep -o "offset=4294967000 byte=[0-9]*" /tmp/whole.out)" "offset=4294967000 byte=89"
  check read-past-4GiB "$(grep -o "offset=4294967396 byte=[0-9]*" /tmp/whole.out)" "offset=4294967396 byte=90"
  check read-whole-5GiB "$(grep -o "bytes=[0-9]*" /tmp/whole.out)" "bytes=5368709120"
  gadget_down
fi

# --- what the host checks: the device's files (not the photos, which nothing changes) and the
# local copies, each with its SHA-256
echo "MANIFEST-BEGIN"
cd /srv
find mtp bulk -path mtp/main/DCIM -prune -o -path mtp/main/huge -prune -o -print | sort | while read -r f; do
  if [ -d "$f" ]; then echo "DIR $f"; else echo "FILE $(sha256sum "$f" | cut -c1-64) $f"; fi
done
cd /tmp
for f in video.mp4 grüße.txt 日本語.txt two.txt hello.txt; do echo "LOCAL $(sha256sum "$f" | cut -c1-64) $f"; done
echo "MANIFEST-END"
exit $FAILED
