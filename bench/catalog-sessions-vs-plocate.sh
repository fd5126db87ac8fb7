#!/bin/bash
# File search and duplicate sessions through the controller (bench/catalog_sessions.cpp) beside
# plocate, in one run. The media-disk tree of bench/make_tree.py is presented as three disks of
# their own identity (as the scan benchmarks make it, once, in /dev/shm when run as root); the
# plocate database holds the same paths three times, under /disk1, /disk2 and /disk3, built
# without visibility checks. Prints the medians, the ratios the sessions are held to and the
# load beside each figure.
#
# The catalogue matches names, plocate whole paths, so their counts differ; what is compared is
# the time to an answer for the same term.
#
# usage: bench/catalog-sessions-vs-plocate.sh [ENTRIES]   (environment: RUNS=5 BUILD=build)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
entries=${1:-1000000}
runs=${RUNS:-5}
build=${BUILD:-$source_dir/build}
bench=$build/bench/bench_catalog_sessions

if [[ ! -x $bench ]]; then
  echo "build the release tree first: cmake -S . -B build -G Ninja" \
    "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRISEK_BENCHMARKS=ON && cmake --build build" >&2
  exit 1
fi
need() {
  command -v "$1" >/dev/null && return
  if [[ $(id -u) -eq 0 ]]; then apt-get install -y "$2"; else sudo apt-get install -y "$2"; fi
}
need plocate plocate
need ffmpeg ffmpeg  # make_tree.py --media-disk writes a few real media files

source "$here/bench-tree.sh"
tree=$(bench_tree "media-disk-$entries" "$entries" --media-disk --real-fraction "${REAL_FRACTION:-0.002}")
echo "tree: $tree, three disks of it, $(nproc) cores, $runs runs" >&2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# As scripts/run starts the program: transparent huge pages for malloc's blocks. The scans that
# publish the three disks measure no durations.
export GLIBC_TUNABLES=glibc.malloc.hugetlb=1
without_ffmpeg "$work/noffmpeg"

(cd "$tree" && find . -mindepth 1 -path ./.complete -prune -o -printf '%P\n') >"$work/tree.txt"
for d in 1 2 3; do sed "s|^|/disk$d/|" "$work/tree.txt"; done >"$work/paths.txt"
plocate-build -l no -p "$work/paths.txt" "$work/db"
echo "plocate database: $(wc -l <"$work/paths.txt") paths" >&2

seconds() { local s e; s=$(date +%s%N); "$@" >/dev/null; e=$(date +%s%N); awk -v n=$((e - s)) 'BEGIN {printf "%.6f\n", n / 1e9}'; }
# The terms of the benchmark's searches, by its names; several words are several patterns.
declare -A terms=([selective]="björk 33" [word]="концерт" [letter]="a")
for kind in selective word letter; do
  read -r -a words <<<"${terms[$kind]}"
  echo "load before plocate '${terms[$kind]}': $(cut -d' ' -f1-3 /proc/loadavg)" >&2
  for i in $(seq "$runs"); do seconds plocate -d "$work/db" -c -i "${words[@]}"; done >"$work/plocate-$kind.txt"
  plocate -d "$work/db" -c -i "${words[@]}" >"$work/plocate-$kind.count" || true
done

echo "load before the sessions: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
"$bench" --tree="$tree" --benchmark_repetitions="$runs" --benchmark_enable_random_interleaving=true \
  --benchmark_format=json --benchmark_out="$work/sessions.json" --benchmark_out_format=json >/dev/null
echo "load after the sessions: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

python3 - "$work" <<'EOF'
import json, os, statistics, sys

work = sys.argv[1]
runs = {}
for b in json.load(open(os.path.join(work, "sessions.json")))["benchmarks"]:
    if b.get("error_occurred"):
        print(f"{b['name']}: {b.get('error_message')}")
        continue
    if b.get("run_type") != "iteration":
        continue
    name = b["run_name"].split("/iterations:")[0].replace("/manual_time", "")
    runs.setdefault(name, []).append(b)

def median(name, key="real_time"):
    values = [b[key] for b in runs.get(name, []) if key in b]
    return statistics.median(values) if values else float("nan")

def worst(name, key):
    values = [b[key] for b in runs.get(name, []) if key in b]
    return max(values) if values else float("nan")

first, engine = median("FirstSearch"), median("EngineIndexes")
print(f"rows indexed: {median('FirstSearch', 'rows'):.0f}")
print(f"first filesSearch (three index builds): {first:8.1f} ms  (longest stall {worst('FirstSearch', 'stall_ms'):.1f} ms)")
print(f"engine loading and indexing the three:  {engine:8.1f} ms")
print(f"  ratio {first / engine:.3f} (target <= 1.2)")
print(f"resident memory per indexed row: {median('FirstSearch', 'resident_per_row'):.0f} bytes "
      f"(indexes alone {median('FirstSearch', 'index_bytes_per_row'):.0f}; target <= 200)")
searches = {"selective": ("björk 33", 30), "word": ("концерт", None), "letter": ("a", 300)}
for kind, (term, target) in searches.items():
    mine = median(f"Search/{kind}")
    plocate = statistics.median(float(l) for l in open(os.path.join(work, f"plocate-{kind}.txt"))) * 1000
    count = open(os.path.join(work, f"plocate-{kind}.count")).read().strip()
    print(f"filesSearch '{term}': {mine:7.2f} ms, {median(f'Search/{kind}', 'matches'):.0f} matches, "
          f"longest stall {worst(f'Search/{kind}', 'stall_ms'):.1f} ms"
          + (f" (target < {target} ms); " if target else "; ")
          + 
          f"plocate -c -i {plocate:7.2f} ms ({count}); plocate / filesSearch {plocate / mine:.1f}"
          + (" (target >= 10)" if target else ""))
dup = median("Duplicates/name")
print(f"duplicatesSearch by name and size: {dup:.1f} ms, {median('Duplicates/name', 'groups'):.0f} groups, "
      f"longest stall {worst('Duplicates/name', 'stall_ms'):.1f} ms (target < 1500 ms)")
EOF
