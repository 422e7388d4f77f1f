# The second responder: a USB gadget in configfs whose one function is FunctionFS, served by
# umtprd and bound to dummy_hcd's device side, which loops it back to this kernel's host side.
# libmtp then sees it like a phone on a cable.
GADGET=/sys/kernel/config/usb_gadget/phone
FFS=/dev/ffs-mtp

# gadget_up CONF: starts umtprd with that configuration and plugs the gadget in; returns once
# the host side has enumerated it.
gadget_up() {
  grep -qs " /sys/kernel/config " /proc/mounts || mount -t configfs none /sys/kernel/config || return 1
  if [ ! -d $GADGET ]; then
    mkdir -p $GADGET/strings/0x409 $GADGET/configs/c.1/strings/0x409 $GADGET/functions/ffs.mtp || return 1
    echo 0x1d6b >$GADGET/idVendor
    echo 0x0100 >$GADGET/idProduct
    echo PHONE0001 >$GADGET/strings/0x409/serialnumber
    echo "Emulated" >$GADGET/strings/0x409/manufacturer
    echo "Emulated phone" >$GADGET/strings/0x409/product
    echo "MTP" >$GADGET/configs/c.1/strings/0x409/configuration
    echo 120 >$GADGET/configs/c.1/MaxPower
    ln -s $GADGET/functions/ffs.mtp $GADGET/configs/c.1/
  fi
  mkdir -p $FFS
  grep -qs " $FFS " /proc/mounts || mount -t functionfs mtp $FFS || return 1
  umtprd -conf "$1" >>/tmp/umtprd.log 2>&1 &
  UMTPRD_PID=$!
  # The endpoints appear once umtprd has written its descriptors.
  i=0
  until [ -e $FFS/ep1 ]; do
    i=$((i + 1))
    [ $i -gt 200 ] && { echo "GADGET-ERROR umtprd wrote no descriptors"; return 1; }
    sleep 0.05
  done
  ls /sys/class/udc | head -1 >$GADGET/UDC || return 1
  i=0
  until enumerated; do
    i=$((i + 1))
    [ $i -gt 200 ] && { echo "GADGET-ERROR the host side never saw the gadget"; return 1; }
    sleep 0.05
  done
}

# True once the host side lists the gadget (the root hubs share its vendor number).
enumerated() {
  for d in /sys/bus/usb/devices/*; do
    [ "$(cat $d/idVendor 2>/dev/null):$(cat $d/idProduct 2>/dev/null)" = 1d6b:0100 ] && return 0
  done
  return 1
}

# unplug: the cable pulled; umtprd keeps running.
unplug() { echo "" >$GADGET/UDC 2>/dev/null; }

# gadget_down: unplugs and stops umtprd, so that the next gadget_up starts from a fresh
# responder (one that saw a session end badly may not answer again).
gadget_down() {
  unplug
  if [ -n "$UMTPRD_PID" ]; then
    kill $UMTPRD_PID 2>/dev/null
    i=0
    while [ -d /proc/$UMTPRD_PID ] && [ $i -lt 40 ]; do
      sleep 0.05
      i=$((i + 1))
    done
    kill -9 $UMTPRD_PID 2>/dev/null
    wait $UMTPRD_PID 2>/dev/null
    UMTPRD_PID=
  fi
  umount $FFS 2>/dev/null
  return 0
}
