#!/usr/bin/env bash
# Installs what is missing, builds both programs with the release preset and starts Ferrant on
# the bundled sample devices. The devices are copies in a scratch folder, so trying the program
# never changes the repository; the copies go when the program ends.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target Ferrant Tolvern

scratch=$(mktemp -d "${TMPDIR:-/tmp}/ferrant-devices.XXXXXX")
trap 'rm -rf -- "$scratch"' EXIT
cp -R samples/devices/. "$scratch/"

devices=("$scratch/phone.json")
if [ -d "$scratch/camera-card" ]; then
  sh samples/devices/set-camera-card-dates.sh "$scratch/camera-card"
  devices+=("$scratch/camera-card")
fi

WPD_DEVICE_PATH=$(IFS=:; echo "${devices[*]}") build/release/copywindow/Ferrant
