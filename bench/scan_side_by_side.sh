#!/bin/bash
# Scans one generated tree (no media) with `brisek-engine scan` and, in the same run, with
# `fdfind -uu`, `gdu -npc` and `find -printf`, and prints the median wall time and the peak
# memory of each, with the ratios the scanner is held to.
#
# The tree lives on an ext4 image in /dev/shm (a real file system whose blocks stay in memory),
# made and filled once; without root it is made in $TREE_DIR on the file system at hand.
#
# usage: bench/scan_side_by_side.sh [ENTRIES]   (environment: RUNS=5 BUILD=build)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
entries=${1:-1000000}
runs=${RUNS:-5}
build=${BUILD:-$source_dir/build}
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
need fdfind:fd-find gdu:gdu /usr/bin/time:time python3:python3 bc:bc

if [[ ! -x $engine ]]; then
  echo "build the release tree first: cmake -S . -B build -G Ninja" \
    "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRISEK_BENCHMARKS=ON && cmake --build build" >&2
  exit 1
fi

tree=""
if [[ $(id -u) -eq 0 && -d /dev/shm ]]; then
  image=/dev/shm/brisek-bench-$entries.img
  point=/dev/shm/brisek-bench-$entries
  mkdir -p "$point"
  if ! mountpoint -q "$point"; then
    if [[ ! -f $image ]]; then
      truncate -s $((entries / 1000 * 4 + 512))M "$image"
      mkfs.ext4 -q -F -N $((entries + entries / 5)) "$image"
    fi
    mount -o loop "$image" "$point"
  fi
  tree=$point/tree
else
  tree=${TREE_DIR:-/tmp/brisek-bench-$entries}/tree
fi
if [[ ! -f $tree/.complete ]]; then
  rm -rf "$tree"
  echo "making a tree of $entries entries in $tree ..." >&2
  python3 "$here/make_tree.py" "$tree" --entries "$entries" --no-media
  touch "$tree/.complete"
fi
count=$(find "$tree" | wc -l)
echo "tree: $tree ($count entries), $(nproc) cores, $runs runs each" >&2

# Page cache warm for everybody.
find "$tree" >/dev/null
find "$tree" >/dev/null

# The engine runs as scripts/run starts it: with transparent huge pages for malloc's blocks.
declare -A commands=(
  [brisek]="env GLIBC_TUNABLES=glibc.malloc.hugetlb=1 $engine scan $tree"
  [fdfind]="fdfind -uu . $tree"
  [gdu]="gdu -npc $tree"
  [find]="find $tree -printf %p\t%s\t%T@\n"
)
order=(brisek fdfind gdu find)

median() { sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

declare -A wall memory
for run in $(seq "$runs"); do
  for tool in "${order[@]}"; do
    # shellcheck disable=SC2086
    /usr/bin/time -f "%e %M" -o /tmp/brisek-bench-time ${commands[$tool]} >/dev/null 2>&1
    read -r seconds kilobytes </tmp/brisek-bench-time
    wall[$tool]+="$seconds "
    memory[$tool]+="$kilobytes "
  done
done

printf "%-8s %10s %12s %14s\n" tool "wall s" "peak MiB" "bytes/entry"
declare -A medianWall
for tool in "${order[@]}"; do
  w=$(tr ' ' '\n' <<<"${wall[$tool]}" | grep -v '^$' | median)
  m=$(tr ' ' '\n' <<<"${memory[$tool]}" | grep -v '^$' | median)
  medianWall[$tool]=$w
  printf "%-8s %10.3f %12.1f %14.0f\n" "$tool" "$w" "$(echo "$m / 1024" | bc -l)" \
    "$(echo "$m * 1024 / $count" | bc -l)"
done
printf "brisek / fdfind: %.2f (target <= 1.3)\n" "$(echo "${medianWall[brisek]} / ${medianWall[fdfind]}" | bc -l)"
printf "brisek / gdu:    %.2f (target < 1)\n" "$(echo "${medianWall[brisek]} / ${medianWall[gdu]}" | bc -l)"
