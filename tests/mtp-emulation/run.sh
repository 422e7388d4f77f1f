#!/usr/bin/env bash
# The MTP driver against QEMU's emulated MTP device: boots a small Linux guest twice (data on
# xHCI, events on EHCI), lets it run Tolvern's transcripts and the benchmark over the device,
# and checks the shared host directory afterwards. Says so and skips when the machine cannot
# run QEMU or get a kernel.
#
# Usage: tests/mtp-emulation/run.sh   (MTP_EMULATION_WORK: work folder, default build/mtp-emulation)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=${MTP_EMULATION_WORK:-$root/build/mtp-emulation}
build=$work/build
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
packages=(qemu-system-x86 busybox-static cpio mtp-tools libmtp-dev xz-utils)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo -n"
  { $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"; } >/dev/null 2>&1 || skip "cannot install ${missing[*]}"
fi
command -v qemu-system-x86_64 >/dev/null || skip "no qemu-system-x86_64"

mkdir -p "$work/debs" "$work/guest"
kernel=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/{print $2; exit}')
[ -n "$kernel" ] || skip "apt knows no kernel image package"
if [ ! -f "$work/guest/$kernel.vmlinux" ]; then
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
  for m in usb-common usbcore ehci-hcd ehci-pci xhci-hcd xhci-pci-renesas xhci-pci; do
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
cp "$here/guest/tolvern.sh" "$base/tolvern.sh"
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

# boot NAME CONTROLLER DEVICE-OPTIONS SCRIPT: one guest run; its console goes to NAME.log.
boot() {
  local name=$1 controller=$2 options=$3 script=$4
  local overlay=$work/$name-overlay
  rm -rf "$overlay" && mkdir -p "$overlay"
  cp "$script" "$overlay/test.sh"
  printf 'HELLO_TEXT="%s"\nBIG_SHA256=%s\n' "$hello" "$big_sha" >"$overlay/test.env"
  (cd "$base" && find . | cpio -o -H newc --quiet) >"$work/$name.cpio"
  (cd "$overlay" && find . | cpio -o -H newc --quiet) >>"$work/$name.cpio"
  LD_PRELOAD=$work/utf8-locale.so timeout 600 qemu-system-x86_64 "${accel[@]}" -M q35 -m 1024 -smp 1 -nodefaults \
    -no-user-config -display none -no-reboot -serial "file:$work/$name.log" -monitor none -nic none \
    -kernel "$work/guest/$kernel.vmlinux" -initrd "$work/$name.cpio" \
    -append "console=ttyS0 quiet panic=-1 cryptomgr.notests" \
    -device "$controller,id=hc" -device "usb-mtp,bus=hc.0,$options,desc=Emulated" &
  QEMU_PID=$!
}

# --- phase 1: data on xHCI
start=$(date +%s)
: >"$work/data.log"
boot data qemu-xhci "rootdir=$share,readonly=off" "$here/guest/phase-data.sh"
wait $QEMU_PID || fail "QEMU ended with $? (see $work/data.log)"
echo "data phase: $(($(date +%s) - start)) s"

# --- phase 2: events on EHCI
start=$(date +%s)
: >"$work/events.log"
boot events usb-ehci "rootdir=$events,readonly=off" "$here/guest/phase-events.sh"
for _ in $(seq 1 1200); do
  grep -q EVENTS-READY "$work/events.log" 2>/dev/null && break
  kill -0 $QEMU_PID 2>/dev/null || break
  sleep 0.1
done
printf 'new' >"$events/watch/added.txt"
wait $QEMU_PID || fail "QEMU ended with $? (see $work/events.log)"
echo "events phase: $(($(date +%s) - start)) s"

# --- what the guest said, and the host folders afterwards
tr -d '\r' <"$work/data.log" >"$work/data.txt"
tr -d '\r' <"$work/events.log" >"$work/events.txt"
failures=0
passed=0
host_check() {
  if eval "$2"; then
    echo "CHECK PASS host $1"
    passed=$((passed + 1))
  else
    echo "CHECK FAIL host $1"
    failures=$((failures + 1))
  fi
}
host_check sent-file-arrived "cmp -s '$base/upload/holiday.jpg' '$share/data/holiday.jpg'"
host_check folder-created "[ -d '$share/data/NewFolder' ]"
host_check file-deleted "[ ! -e '$share/data/delete-me.txt' ]"
host_check source-untouched "[ \"\$(cat '$share/data/hello.txt')\" = '$hello' ]"
host_check no-leftovers "[ -z \"\$(ls -A '$share/data' | grep -v -x -e hello.txt -e holiday.jpg -e NewFolder)\" ]"
grep -h "^CHECK\|^BENCH" "$work/data.txt" "$work/events.txt"
failures=$((failures + $( (grep -h -c "^CHECK FAIL" "$work/data.txt" "$work/events.txt" || true) | awk "{s+=\$1} END {print s+0}")))
grep -q "GUEST-DONE rc=0" "$work/data.txt" || { echo "data phase did not finish cleanly"; failures=$((failures + 1)); }
grep -q "GUEST-DONE rc=0" "$work/events.txt" || { echo "events phase did not finish cleanly"; failures=$((failures + 1)); }
passed=$((passed + $( (grep -h -c "^CHECK PASS" "$work/data.txt" "$work/events.txt" || true) | awk "{s+=\$1} END {print s+0}")))
echo "mtp-emulation: $passed passed, $failures failed"
[ "$failures" -eq 0 ] || fail "$failures check(s) failed; logs in $work"
echo "mtp-emulation: PASSED"
