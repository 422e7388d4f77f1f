#!/bin/sh
# Folder devices against the tools people compare them with, from one run on the same files:
#   - walking a tree of 100,000 files in 1,000 folders through EnumObjects/Next against `find`;
#   - reading a 1 GiB file through GetStream/Read against `cat FILE > /dev/null`.
# Aims: the walk takes at most 1.5 times as long as find; the read reaches at least 0.8 of the
# throughput of cat. Both sides run with warm caches (each is run once before it is timed).
#
#   bench/folder-walk.sh [BUILD-DIRECTORY] [WORK-DIRECTORY]
#
# BUILD-DIRECTORY holds a release build (default build/release, made if missing); the trees are
# made once in WORK-DIRECTORY (default: a directory in /tmp, about 1 GiB) and kept for later runs.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/release}
work=${2:-${TMPDIR:-/tmp}/folder-walk-bench}

if [ ! -x "$build/bench/FolderWalkBench" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERRANT_BUILD_WINDOW=OFF -DFERRANT_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target FolderWalkBench >/dev/null
fi
program=$build/bench/FolderWalkBench

tree=$work/tree
if [ ! -f "$tree/.complete" ]; then
  echo "making 1,000 folders of 100 files in $tree ..."
  rm -rf "$tree"
  mkdir -p "$tree"
  (cd "$tree" && seq -w 1 1000 | while read -r folder; do
    mkdir "Folder $folder"
    (cd "Folder $folder" && seq -w 1 100 | sed 's/.*/IMG_&.JPG/' | xargs touch)
  done)
  touch "$tree/.complete"
fi
big=$work/big
if [ ! -f "$big/.complete" ]; then
  echo "making a 1 GiB file in $big ..."
  rm -rf "$big"
  mkdir -p "$big"
  head -c 1073741824 /dev/urandom >"$big/movie.mp4"
  touch "$big/.complete"
fi

now() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc -l; }
# The field after a word in the program's one line of output.
field() { echo "$1" | awk -v key="$2" '{ for (i = 1; i < NF; i++) if ($i == key) print $(i + 1) }'; }

find "$tree" >/dev/null
start=$(now); find "$tree" >/dev/null; end=$(now)
find_seconds=$(elapsed "$start" "$end")
"$program" walk "$tree" >/dev/null
walk=$("$program" walk "$tree")
walk_seconds=$(field "$walk" seconds)
echo "walk: $(field "$walk" objects) objects in $walk_seconds s (opening the device $(field "$walk" open) s), find $find_seconds s"
printf 'walk/find time ratio: %.2f (aim: at most 1.5)\n' "$(echo "$walk_seconds / $find_seconds" | bc -l)"

cat "$big/movie.mp4" >/dev/null
start=$(now); cat "$big/movie.mp4" >/dev/null; end=$(now)
cat_seconds=$(elapsed "$start" "$end")
"$program" read "$big" movie.mp4 >/dev/null
read=$("$program" read "$big" movie.mp4)
read_seconds=$(field "$read" seconds)
echo "read: $(field "$read" bytes) bytes in $read_seconds s, cat $cat_seconds s"
printf 'read/cat throughput ratio: %.2f (aim: at least 0.8)\n' "$(echo "$cat_seconds / $read_seconds" | bc -l)"
