#!/bin/sh
# Gives the camera card's files the times a camera would have left on them (the repository keeps
# no file times). Run it on the scratch copy of the samples that the programs use:
#   samples/devices/set-camera-card-dates.sh /tmp/ferrant-samples/camera-card
set -eu
card=${1:?usage: set-camera-card-dates.sh CAMERA-CARD-DIRECTORY}
photos="$card/DCIM/100CAMERA"
touch -d '2024-05-01 09:12:04' "$photos/IMG_0001.JPG"
touch -d '2024-05-01 17:45:30' "$photos/IMG_0002.JPG"
touch -d '2024-06-15 11:03:12' "$photos/IMG_0003.JPG"
touch -d '2024-06-15 11:05:48' "$photos/MVI_0004.AVI"
touch -d '2024-06-15 11:05:48' "$photos"
touch -d '2024-04-28 08:00:00' "$card/README.TXT" "$card/DCIM"
