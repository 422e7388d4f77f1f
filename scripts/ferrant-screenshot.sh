#!/usr/bin/env bash
# Redraws docs/ferrant.png: the window on a copy of the sample phone, under a virtual X server,
# after a scan with the camera folder listed.
#   scripts/ferrant-screenshot.sh [BUILD_DIR]   (default: the release preset's folder)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
if [ $# -eq 0 ]; then cmake --preset release >/dev/null; fi
cmake --build "$build" --target ferrant-screenshot

scratch=$(mktemp -d "${TMPDIR:-/tmp}/ferrant-devices.XXXXXX")
trap 'rm -rf -- "$scratch"' EXIT
cp -R samples/devices/. "$scratch/"

WPD_DEVICE_PATH="$scratch/phone.json" QT_QPA_PLATFORM=xcb LANG=en_US.UTF-8 LC_ALL= \
  xvfb-run -a -s "-screen 0 1280x800x24 -dpi 96" \
  "$build/copywindow/ferrant-screenshot" docs/ferrant.png "Internal storage/DCIM/Camera"
echo "docs/ferrant.png written"
