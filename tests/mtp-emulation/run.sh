#!/usr/bin/env bash
# The MTP driver against two MTP responders nobody on the project wrote, in a small Linux guest
# under QEMU: QEMU's emulated MTP device (two boots: data on xHCI, events on EHCI) and umtprd,
# a gadget-side responder, looped back to the guest's own USB host side by dummy_hcd (one
# boot). The guest runs Tolvern's transcripts, the benchmark and a phone user's operations;
# the host checks the files afterwards. Says so and skips what the machine cannot run.
#
# Usage: tests/mtp-emulation/run.sh [--long]
#   --long also reads a whole 5 GiB object from the second responder (about 11 minutes more
#   under software emulation; kept out of the run scripts/test.sh makes).
#   MTP_EMULATION_WORK: work folder, default build/mtp-emulation.
#   MTP_EMULATION_BOOTS: the boots to run, default "data events phone".
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=${MTP_EMULATION_WORK:-$root/build/mtp-emulation}
build=$work/build
long=0
[ "${1:-}" = --long ] && long=1
skip() {
  echo "mtp-emulation: SKIPPED: $*"
  exit 0
}
fail() {
  echo "mtp-emulation: FAILED: $*"
  exit 1
}

[ "$(uname -m)" = x86_64 ] || skip "the guest is x86-64"

# --- what the run needs
# install PACKAGE...: installs those not installed yet; false when that fails.
install() {
  local missing=() p sudo=""
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  [ "$(id -u)" -eq 0 ] || sudo="sudo -n"
  { $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"; } >/dev/null 2>&1
}
install qemu-system-x86 busybox-static cpio mtp-tools libmtp-dev xz-utils ||
  skip "cannot install qemu-system-x86 busybox-static cpio mtp-tools libmtp-dev xz-utils"
# The second responder; without it its boot is skipped with the reason. Only its program is
# used, inside the guest: the package leaves its service on this machine disabled.
phone_skip=""
install umtp-responder || phone_skip="cannot install umtp-responder"
command -v qemu-system-x86_64 >/dev/null || skip "no qemu-system-x86_64"

mkdir -p "$work/debs" "$work/guest"
kernel=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/{print $2; exit}')
[ -n "$kernel" ] || skip "apt knows no kernel image package"
# USB host drivers for QEMU's device; configfs, the gadget core, dummy_hcd and FunctionFS for
# the second responder. The order is the one they load in.
host_modules="usb-common usbcore ehci-hcd ehci-pci xhci-hcd xhci-pci-renesas xhci-pci"
gadget_modules="usb-common usbcore configfs udc-core dummy_hcd libcomposite usb_f_fs"
if [ ! -f "$work/guest/$kernel.vmlinux" ] || [ ! -f "$work/guest/modules/usb_f_fs.ko" ]; then
  (cd "$work/debs" && apt-get download -q "$kernel" >/dev/null 2>&1) || skip "cannot download $kernel"
  rm -rf "$work/kpkg" && dpkg-deb -x "$work/debs/${kernel}"_*.deb "$work/kpkg"
  # The uncompressed kernel boots straight into its PVH entry point: no decompression under
  # software emulation.
  python3 - "$work/kpkg/boot/vmlinuz-${kernel#linux-image-}" "$work/guest/$kernel.vmlinux" <<'PY'
import lzma, sys
data = open(sys.argv[1], "rb").read()
at = data.find(b"\xfd7zXZ\x00")
out = lzma.LZMADecompressor().decompress(data[at:])
open(sys.argv[2], "wb").write(out)
PY
  mkdir -p "$work/guest/modules"
  for m in $host_modules $gadget_modules; do
    find "$work/kpkg/lib/modules" -name "$m.ko" -exec cp {} "$work/guest/modules/" \;
  done
  rm -rf "$work/kpkg"
fi

# --- the programs, a release build
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERRANT_BUILD_WINDOW=OFF \
  -DFERRANT_BUILD_TESTS=OFF -DFERRANT_BUILD_BENCHMARKS=ON >"$work/build.log" || fail "configuring failed: $work/build.log"
cmake --build "$build" --target Tolvern MtpGuestBench >>"$work/build.log" || fail "the build failed: $work/build.log"
gcc -shared -fPIC -O2 -o "$work/utf8-locale.so" "$here/utf8-locale.c"

# --- the guest's root
base=$work/root
rm -rf "$base" && mkdir -p "$base"/{bin,sbin,usr/bin,proc,sys,dev,tmp,lib/modules,upload}
cp /bin/busybox "$base/bin/busybox"
for applet in $("$base/bin/busybox" --list); do [ -e "$base/bin/$applet" ] || ln -s busybox "$base/bin/$applet"; done
cp "$work/guest/modules/"*.ko "$base/lib/modules/"
programs=("$build/console/Tolvern" "$build/bench/MtpGuestBench" "$(command -v mtp-files)" "$(command -v mtp-getfile)")
umtprd=$(command -v umtprd || true)
[ -n "$umtprd" ] && programs+=("$umtprd")
for program in "${programs[@]}"; do
  cp "$program" "$base/usr/bin/"
  for lib in $(ldd "$program" | awk '$2 == "=>" && $3 ~ /^\// {print $3} $1 ~ /^\// {print $1}'); do
    mkdir -p "$base$(dirname "$lib")" && cp -L "$lib" "$base$lib"
  done
done
gconv=/usr/lib/x86_64-linux-gnu/gconv
mkdir -p "$base$gconv"
cp -r "$gconv/gconv-modules" "$base$gconv/"
[ -d "$gconv/gconv-modules.d" ] && cp -r "$gconv/gconv-modules.d" "$base$gconv/"
cp "$gconv/UTF-16.so" "$gconv/UNICODE.so" "$gconv/UTF-32.so" "$base$gconv/"
cp "$here/guest/init" "$base/init" && chmod +x "$base/init"
cp "$here/guest/tolvern.sh" "$here/guest/transcript.sh" "$here/guest/gadget.sh" "$base/"
mkdir -p "$base/etc/umtprd" && cp "$here/guest/umtprd.conf" "$base/etc/umtprd/"
# The file Tolvern sends: a small picture-named file (image transfers ask for JPEG).
head -c 3000 /dev/urandom >"$base/upload/holiday.jpg"

# --- the shared folders, on tmpfs for steady timing
shm=/dev/shm
[ -w "$shm" ] || shm=$work
share=$(mktemp -d "$shm/mtp-share.XXXXXX")
events=$(mktemp -d "$shm/mtp-events.XXXXXX")
trap 'rm -rf "$share" "$events"' EXIT
mkdir -p "$share/data" "$share/many" "$share/big" "$events/watch"
hello="Hello from the emulated device"
printf '%s' "$hello" >"$share/data/hello.txt"
printf 'remove me' >"$share/data/delete-me.txt"
printf 'kept' >"$events/watch/kept.txt"
head -c $((100 * 1024 * 1024)) /dev/urandom >"$share/big/big.bin"
(cd "$share/many" && for i in $(seq -w 1 5000); do : >"file-$i.txt"; done)
big_sha=$(sha256sum "$share/big/big.bin" | cut -d' ' -f1)

accel=(-accel tcg,thread=multi -cpu max)
if [ "${ACCEL:-tcg}" = kvm ] && [ -w /dev/kvm ]; then accel=(-accel kvm -cpu host); fi

# boot NAME SCRIPT SMP SECONDS QEMU-ARGUMENTS...: one guest run, with NAME-overlay (made by the
# caller) added to the guest's root; its console goes to NAME.log.
boot() {
  local name=$1 script=$2 smp=$3 seconds=$4
  shift 4
  local overlay=$work/$name-overlay
  cp "$script" "$overlay/test.sh"
  (cd "$base" && find . | cpio -o -H newc --quiet) >"$work/$name.cpio"
  (cd "$overlay" && find . | cpio -o -H newc --quiet) >>"$work/$name.cpio"
  : >"$work/$name.log"
  LD_PRELOAD=$work/utf8-locale.so timeout "$seconds" qemu-system-x86_64 "${accel[@]}" -M q35 -m 2048 -smp "$smp" \
    -nodefaults -no-user-config -display none -no-reboot -serial "file:$work/$name.log" -monitor none -nic none \
    -kernel "$work/guest/$kernel.vmlinux" -initrd "$work/$name.cpio" \
    -append "console=ttyS0 quiet panic=-1 cryptomgr.notests" "$@" &
  QEMU_PID=$!
}
# overlay NAME: an empty overlay for that boot, with its test.env started.
overlay() {
  rm -rf "$work/$1-overlay" && mkdir -p "$work/$1-overlay"
  printf 'HELLO_TEXT="%s"\n' "$hello" >"$work/$1-overlay/test.env"
}
qemu_device() { echo -device "$1,id=hc" -device "usb-mtp,bus=hc.0,$2,desc=Emulated"; }
wanted=" ${MTP_EMULATION_BOOTS:-data events phone} "
boots=()

# --- QEMU's responder, data on xHCI
if [[ $wanted = *" data "* ]]; then
  start=$(date +%s)
  overlay data
  printf 'MODULES="%s"\nWAIT_VENDOR=46f4\nBIG_SHA256=%s\n' "$host_modules" "$big_sha" >>"$work/data-overlay/test.env"
  boot data "$here/guest/phase-data.sh" 1 600 $(qemu_device qemu-xhci "rootdir=$share,readonly=off")
  wait $QEMU_PID || fail "QEMU ended with $? (see $work/data.log)"
  echo "data phase: $(($(date +%s) - start)) s"
  boots+=(data)
fi

# --- QEMU's responder, events on EHCI
if [[ $wanted = *" events "* ]]; then
  start=$(date +%s)
  overlay events
  printf 'MODULES="%s"\nWAIT_VENDOR=46f4\n' "$host_modules" >>"$work/events-overlay/test.env"
  boot events "$here/guest/phase-events.sh" 1 600 $(qemu_device usb-ehci "rootdir=$events,readonly=off")
  for _ in $(seq 1 1200); do
    grep -q EVENTS-READY "$work/events.log" 2>/dev/null && break
    kill -0 $QEMU_PID 2>/dev/null || break
    sleep 0.1
  done
  printf 'new' >"$events/watch/added.txt"
  wait $QEMU_PID || fail "QEMU ended with $? (see $work/events.log)"
  echo "events phase: $(($(date +%s) - start)) s"
  boots+=(events)
fi

# --- the second responder: umtprd serving the guest's own files
[ -n "$umtprd" ] || phone_skip=${phone_skip:-"no umtprd"}
[ -f "$work/guest/modules/dummy_hcd.ko" ] || phone_skip=${phone_skip:-"$kernel has no dummy_hcd module"}
phone=$work/phone-overlay
if [[ $wanted != *" phone "* ]]; then
  :
elif [ -z "$phone_skip" ]; then
  start=$(date +%s)
  overlay phone
  printf 'MODULES="%s"\nLONG=%s\n' "$gadget_modules" "$long" >>"$phone/test.env"
  main=$phone/srv/mtp/main
  mkdir -p "$main"/{data,names,video,album,events} "$phone/srv/mtp/second/sub" "$phone/srv/mtp/ro" "$phone/srv/bulk" \
    "$phone/upload"
  printf '%s' "$hello" >"$main/data/hello.txt"
  printf 'remove me' >"$main/data/delete-me.txt"
  printf 'rename me' >"$main/data/rename-me.txt"
  printf 'move me' >"$main/data/move-me.txt"
  printf 'latin\n' >"$main/names/grüße.txt"
  printf 'cjk\n' >"$main/names/日本語.txt"
  head -c $((50 * 1024 * 1024)) /dev/urandom >"$main/video/video.mp4"
  printf 'a' >"$main/album/a.jpg"
  printf 'b' >"$main/album/b.jpg"
  printf 'kept' >"$main/events/kept.txt"
  printf 'second storage\n' >"$phone/srv/mtp/second/sub/two.txt"
  printf 'read only' >"$phone/srv/mtp/ro/ro.txt"
  printf 'A' >"$phone/srv/bulk/a.txt"
  printf 'B' >"$phone/srv/bulk/b.txt"
  # 2,000 photos in 20 camera folders.
  for d in $(seq 100 119); do
    mkdir -p "$main/DCIM/${d}CAMERA"
    (cd "$main/DCIM/${d}CAMERA" && for i in $(seq -w 1 100); do printf 'photo' >"IMG_$d$i.jpg"; done)
  done
  head -c $((50 * 1024 * 1024)) /dev/urandom >"$phone/upload/clip.jpg"
  head -c 2000 /dev/urandom >"$phone/upload/Straße-東京.jpg"
  # Modification times the device reports and copies must keep: whole seconds, in the past.
  find "$phone/srv" -exec touch -h -d "2024-05-17 10:20:30" {} +
  touch -d "2023-01-02 03:04:05" "$main/video/video.mp4"
  seconds=900
  [ "$long" = 1 ] && seconds=2400
  boot phone "$here/guest/phase-phone.sh" 2 "$seconds"
  wait $QEMU_PID || fail "QEMU ended with $? (see $work/phone.log)"
  echo "phone phase: $(($(date +%s) - start)) s"
  boots+=(phone)
else
  echo "mtp-emulation: second responder SKIPPED: $phone_skip"
fi

# --- what the guest said, and the files afterwards
failures=0
passed=0
for b in "${boots[@]}"; do tr -d '\r' <"$work/$b.log" >"$work/$b.txt"; done
host_check() {
  if eval "$2"; then
    echo "CHECK PASS host $1"
    passed=$((passed + 1))
  else
    echo "CHECK FAIL host $1"
    failures=$((failures + 1))
  fi
}
sha() { sha256sum "$1" | cut -d' ' -f1; }
if [[ " ${boots[*]} " = *" data "* ]]; then
  host_check sent-file-arrived "cmp -s '$base/upload/holiday.jpg' '$share/data/holiday.jpg'"
  host_check folder-created "[ -d '$share/data/NewFolder' ]"
  host_check file-deleted "[ ! -e '$share/data/delete-me.txt' ]"
  host_check source-untouched "[ \"\$(cat '$share/data/hello.txt')\" = '$hello' ]"
  host_check no-leftovers "[ -z \"\$(ls -A '$share/data' | grep -v -x -e hello.txt -e holiday.jpg -e NewFolder)\" ]"
fi
if [[ " ${boots[*]} " = *" phone "* ]]; then
  # The second responder's files as the guest listed them at the end: "FILE sha path",
  # "DIR path", and "LOCAL sha name" for the copies Tolvern made.
  sed -n '/^MANIFEST-BEGIN/,/^MANIFEST-END/p' "$work/phone.txt" >"$work/phone-manifest.txt"
  entry() { awk -v kind="$1" -v p="$2" '$1 == kind && $NF == p {print ($1 == "DIR") ? "dir" : $2}' "$work/phone-manifest.txt"; }
  under() { awk -v p="$1/" '$1 != "LOCAL" && index($NF, p) == 1 {print $NF}' "$work/phone-manifest.txt" | LC_ALL=C sort | tr '\n' ' '; }
  d=mtp/main/data
  host_check phone-sent-file-arrived "[ \"\$(entry FILE $d/holiday.jpg)\" = $(sha "$base/upload/holiday.jpg") ]"
  host_check phone-folder-created "[ \"\$(entry DIR $d/NewFolder)\" = dir ]"
  host_check phone-source-untouched "[ \"\$(entry FILE $d/hello.txt)\" = $(sha "$main/data/hello.txt") ]"
  host_check phone-renamed "[ \"\$(entry FILE $d/renamed.txt)\" = $(sha "$main/data/rename-me.txt") ]"
  host_check phone-data-holds-no-more "[ \"\$(under $d)\" = '$d/NewFolder $d/hello.txt $d/holiday.jpg $d/move-me.txt $d/renamed.txt ' ]"
  host_check phone-sent-non-ascii "[ \"\$(entry FILE 'mtp/main/names/Straße-東京.jpg')\" = $(sha "$phone/upload/Straße-東京.jpg") ]"
  host_check phone-sent-50MiB "[ \"\$(entry FILE mtp/main/video/clip.jpg)\" = $(sha "$phone/upload/clip.jpg") ]"
  host_check phone-full-folder-kept "[ \"\$(under mtp/main/album)\" = 'mtp/main/album/a.jpg mtp/main/album/b.jpg ' ]"
  host_check phone-read-only-untouched "[ \"\$(under mtp/ro)\" = 'mtp/ro/ro.txt ' ] && [ \"\$(entry FILE mtp/ro/ro.txt)\" = $(sha "$phone/srv/mtp/ro/ro.txt") ]"
  host_check phone-bulk-renamed "[ \"\$(under bulk)\" = 'bulk/first.txt bulk/second.txt ' ]"
  for f in video/video.mp4 names/grüße.txt names/日本語.txt data/hello.txt; do
    host_check "phone-copied-out-${f##*/}" "[ \"\$(entry LOCAL '${f##*/}')\" = $(sha "$main/$f") ]"
  done
  host_check phone-copied-out-two.txt "[ \"\$(entry LOCAL two.txt)\" = $(sha "$phone/srv/mtp/second/sub/two.txt") ]"
fi
for b in "${boots[@]}"; do
  sed -n "s/^\(CHECK [A-Z]*\) /\1 $b /p; /^SKIP /s/^/$b: /p; /^BENCH /s/^/$b: /p" "$work/$b.txt"
  failures=$((failures + $(grep -c "^CHECK FAIL" "$work/$b.txt" || true)))
  passed=$((passed + $(grep -c "^CHECK PASS" "$work/$b.txt" || true)))
  grep -q "GUEST-DONE rc=0" "$work/$b.txt" || {
    echo "$b phase did not finish cleanly"
    failures=$((failures + 1))
  }
done
echo "mtp-emulation: $passed passed, $failures failed"
[ "$failures" -eq 0 ] || fail "$failures check(s) failed; logs in $work"
echo "mtp-emulation: PASSED"
