# Event phase (EHCI, small files): a file the host adds to a listed folder reaches Tolvern as a
# device event.
. /tolvern.sh
FAILED=0
start_tolvern
step 2
step 19
echo "EVENTS-READY"
await "Device event received" 1
# WPD_EVENT_OBJECT_ADDED
check_grep event-added "WPD_EVENT_PARAMETER_EVENT_ID: {A726DA95-E207-4B02-8D44-BEF2E86CBFFC}" "$OUT"
check stdout-without-event-chatter "$(grep -c "Received event" "$OUT")" 0
stop_tolvern
echo "TRANSCRIPT-BEGIN"; cat "$OUT"; echo "TRANSCRIPT-END"
exit $FAILED
