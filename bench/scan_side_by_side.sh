#!/bin/bash
# Scans one generated tree with `brisek-engine scan` and, in the same run, with `fdfind -uu`,
# `gdu -npc` and `find -printf`, then saves the scan (`scan --save`), and packs its JSON with
# `snapshot pack` beside `gzip -6` and `pigz -6`; prints the median wall time and peak memory of
# each, with the ratios the scanner is held to.
#
# The tree has the media-disk shape of bench/make_tree.py (about half of the files audio and
# video, log-normal sizes, a few real clips made with ffmpeg, the rest zero-filled); SHAPE=plain
# gives the earlier tree without media. The scan runs with FFmpeg made unavailable to the program
# (a libavformat without functions first on its library path), so no duration is measured and
# the figures are those of the walk and of the files that will not be measured; DURATIONS=1
# leaves FFmpeg in place.
#
# The tree lives on an ext4 image in /dev/shm (a real file system whose blocks stay in memory),
# made and filled once; without root it is made in $TREE_DIR on the file system at hand.
#
# usage: bench/scan_side_by_side.sh [ENTRIES]
#        (environment: RUNS=3 BUILD=build SHAPE=media-disk|plain DURATIONS=0|1 SAVE=1)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
entries=${1:-1000000}
runs=${RUNS:-3}
build=${BUILD:-$source_dir/build}
shape=${SHAPE:-media-disk}
durations=${DURATIONS:-0}
save=${SAVE:-1}
engine=$build/tools/brisek-engine

need() {
  local missing=()
  for pair in "$@"; do
    command -v "${pair%%:*}" >/dev/null 2>&1 || missing+=("${pair##*:}")
  done
  if ((${#missing[@]})); then
    local sudo=""
    [[ $(id -u) -eq 0 ]] || sudo=sudo
    $sudo apt-get install -y "${missing[@]}"
  fi
}
need fdfind:fd-find gdu:gdu /usr/bin/time:time python3:python3 bc:bc pigz:pigz cc:gcc \
  ffmpeg:ffmpeg

if [[ ! -x $engine ]]; then
  echo "build the release tree first: cmake -S . -B build -G Ninja" \
    "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRISEK_BENCHMARKS=ON && cmake --build build" >&2
  exit 1
fi

case $shape in
  media-disk) make_arguments=(--media-disk --real-fraction "${REAL_FRACTION:-0.002}") ;;
  plain) make_arguments=(--no-media) ;;
  *) echo "unknown SHAPE: $shape" >&2; exit 2 ;;
esac

source "$here/bench-tree.sh"
tree=$(bench_tree "$shape-$entries" "$entries" "${make_arguments[@]}")
count=$(find "$tree" | wc -l)
echo "tree: $tree ($count entries, $shape), $(nproc) cores, $runs runs each" >&2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The engine runs as scripts/run starts it: with transparent huge pages for malloc's blocks.
environment=(env GLIBC_TUNABLES=glibc.malloc.hugetlb=1)
if [[ $durations != 1 ]]; then
  # A library of the name the program loads, without a single function: FFmpeg is unavailable.
  major=$(ls /usr/lib/*/libavformat.so.[0-9]* | head -1 | sed 's/.*\.so\.\([0-9]*\).*/\1/')
  mkdir -p "$work/noffmpeg"
  echo 'int brisek_no_ffmpeg;' | cc -shared -fPIC -x c - -o "$work/noffmpeg/libavformat.so.$major"
  environment+=(LD_LIBRARY_PATH="$work/noffmpeg")
fi

# Page cache warm for everybody.
find "$tree" >/dev/null
find "$tree" >/dev/null

declare -A commands=(
  [brisek]="${environment[*]} $engine scan $tree"
  [fdfind]="fdfind -uu . $tree"
  [gdu]="gdu -npc $tree"
  [find]="find $tree -printf %p\t%s\t%T@\n"
  [save]="${environment[*]} $engine scan $tree --save $work/saved.json"
)
order=(brisek fdfind gdu find)
((save)) && order+=(save)

median() { sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

# Processor time (user and system) is given beside wall time: on a machine shared with other
# work it moves far less than wall time does.
declare -A wall memory processor medianWall medianMemory
measure() {  # TOOL COMMAND...: one run, appended to the tool's figures
  local tool=$1
  shift
  /usr/bin/time -f "%e %M %U %S" -o "$work/time" "$@" >/dev/null 2>&1
  read -r seconds kilobytes user system <"$work/time"
  wall[$tool]+="$seconds "
  memory[$tool]+="$kilobytes "
  processor[$tool]+="$(echo "$user + $system" | bc) "
}
report() {  # TOOL...: medians of each tool's figures
  for tool in "$@"; do
    local w m p
    w=$(tr ' ' '\n' <<<"${wall[$tool]}" | grep -v '^$' | median)
    m=$(tr ' ' '\n' <<<"${memory[$tool]}" | grep -v '^$' | median)
    p=$(tr ' ' '\n' <<<"${processor[$tool]}" | grep -v '^$' | median)
    medianWall[$tool]=$w
    medianMemory[$tool]=$m
    printf "%-12s %10.3f %10.2f %12.1f %14.0f\n" "$tool" "$w" "$p" "$(echo "$m / 1024" | bc -l)" \
      "$(echo "$m * 1024 / $count" | bc -l)"
  done
}
ratio() { echo "${medianWall[$1]} / ${medianWall[$2]}" | bc -l; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for run in $(seq "$runs"); do
  for tool in "${order[@]}"; do
    # shellcheck disable=SC2086
    measure "$tool" ${commands[$tool]}
  done
done
echo "load after the scans: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-12s %10s %10s %12s %14s\n" tool "wall s" "cpu s" "peak MiB" "bytes/entry"
report "${order[@]}"
# The program's own start (its libraries, mapped and relocated) is part of every figure above;
# what the scan adds per entry is the peak less that of scanning an empty folder.
mkdir -p "$work/empty"
# shellcheck disable=SC2086
/usr/bin/time -f "%M" -o "$work/time" ${environment[*]} "$engine" scan "$work/empty" >/dev/null 2>&1
startKilobytes=$(cat "$work/time")
printf "brisek beyond its start (%.1f MiB): %.0f bytes/entry\n" "$(echo "$startKilobytes / 1024" | bc -l)" \
  "$(echo "(${medianMemory[brisek]} - $startKilobytes) * 1024 / $count" | bc -l)"
printf "brisek / fdfind: %.2f (target <= 1.3)\n" "$(ratio brisek fdfind)"
printf "brisek / gdu:    %.2f (target < 1)\n" "$(ratio brisek gdu)"
((save)) || exit 0
printf "save / scan:     %.2f (target < 1.3)\n" "$(ratio save brisek)"

# Packing: the saved snapshot's JSON, compressed by the program and by gzip and pigz at level 6.
"$engine" snapshot unpack "$work/saved.json" "$work/plain.json"
echo "JSON: $(stat -c %s "$work/plain.json") bytes"
for run in $(seq "$runs"); do
  # shellcheck disable=SC2086
  measure pack ${environment[*]} "$engine" snapshot pack "$work/plain.json" "$work/packed.json"
  measure "pigz -6" sh -c "pigz -6 -c '$work/plain.json' > '$work/plain.json.pz'"
  measure "gzip -6" sh -c "gzip -6 -c '$work/plain.json' > '$work/plain.json.gz'"
done
echo "load after packing: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-12s %10s %10s %12s %14s\n" tool "wall s" "cpu s" "peak MiB" "bytes/entry"
report pack "pigz -6" "gzip -6"
packed=$(($(stat -c %s "$work/packed.json") - 8))
pigzBytes=$(stat -c %s "$work/plain.json.pz")
printf "pack / pigz -6:  %.2f (target <= 1.5); size %d vs %d bytes: %+.2f%% (target <= +1%%)\n" \
  "$(ratio pack "pigz -6")" "$packed" "$pigzBytes" \
  "$(echo "($packed - $pigzBytes) * 100 / $pigzBytes" | bc -l)"
