#!/usr/bin/env bash
# Installs what is missing, checks the layout of the sources, that every file keeps to its layer
# and that the generated tables match their tables, builds and runs every test: the
# whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, then the threaded tests
# under ThreadSanitizer, then the MTP driver against an emulated device.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/check-format.sh
scripts/check-layers.py
scripts/gen-tables.py --check

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen

cmake --preset debug >/dev/null
cmake --build --preset debug -j "$jobs"
ctest --preset debug -j "$jobs"

cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs"

# The MTP driver against an emulated MTP device in a small QEMU guest (skips when QEMU or a
# kernel image cannot be had).
tests/mtp-emulation/run.sh
