# Data phase (QEMU's responder on xHCI): the common transcript, then the benchmark.
. /tolvern.sh
. /transcript.sh
FAILED=0
common_transcript s00010001

MtpGuestBench list many "mtp-files > /tmp/mtp-files.out 2>&1" || FAILED=1
id=$(awk '/File ID:/{id=$3} /Filename: big.bin/{print id; exit}' /tmp/mtp-files.out)
check reference-lists-big "$([ -n "$id" ] && echo yes)" yes
MtpGuestBench get big/big.bin /tmp/ours.bin "mtp-getfile $id /tmp/reference.bin > /dev/null 2>&1" || FAILED=1
check get-big-ours "$(sha256sum /tmp/ours.bin | cut -d' ' -f1)" "$BIG_SHA256"
check get-big-reference "$(sha256sum /tmp/reference.bin | cut -d' ' -f1)" "$BIG_SHA256"
exit $FAILED
