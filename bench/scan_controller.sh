#!/bin/bash
# Scans of a user's media disk through the controller beside `brisek-engine scan --save` of the
# same tree, in one run: the first scan through the controller and the engine's scan alternate
# (random interleaving of the repetitions), then the incremental rescan after 10 changed folders
# and "snapshotPage" and "snapshotReveal" on the published snapshot. Prints the medians, the
# ratios the controller is held to, the longest main-thread stall and the load.
#
# The tree has the media-disk shape of bench/make_tree.py, on an ext4 image of its own in
# /dev/shm (the rescans change it), made and filled once; without root it is made in $TREE_DIR.
# Both sides run with FFmpeg made unavailable (no duration is measured, as in
# bench/scan_side_by_side.sh); DURATIONS=1 leaves FFmpeg in place, so that the first scan
# measures the durations and the rescan reuses them.
#
# usage: bench/scan_controller.sh [ENTRIES]   (environment: RUNS=5 BUILD=build DURATIONS=0|1)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
entries=${1:-1000000}
runs=${RUNS:-5}
build=${BUILD:-$source_dir/build}
durations=${DURATIONS:-0}
engine=$build/tools/brisek-engine
bench=$build/bench/bench_scan_controller

for program in "$engine" "$bench"; do
  if [[ ! -x $program ]]; then
    echo "build the release tree first: cmake -S . -B build -G Ninja" \
      "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRISEK_BENCHMARKS=ON && cmake --build build" >&2
    exit 1
  fi
done
command -v ffmpeg >/dev/null || { echo "make_tree.py --media-disk needs ffmpeg" >&2; exit 1; }

source "$here/bench-tree.sh"
tree=$(bench_tree "scanctl-$entries" "$entries" --media-disk --real-fraction "${REAL_FRACTION:-0.002}")
echo "tree: $tree ($(find "$tree" | wc -l) entries), $(nproc) cores, $runs runs" >&2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Both sides as scripts/run starts the program: transparent huge pages for malloc's blocks.
export GLIBC_TUNABLES=glibc.malloc.hugetlb=1
if [[ $durations != 1 ]]; then
  # A library of the name the program loads, without a single function: FFmpeg is unavailable.
  without_ffmpeg "$work/noffmpeg"
fi
find "$tree" >/dev/null

run() {  # OUTPUT FILTER REPETITIONS
  echo "load before $2: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
  "$bench" --tree="$tree" --engine="$engine" --benchmark_filter="$2" \
    --benchmark_repetitions="$3" --benchmark_enable_random_interleaving=true \
    --benchmark_format=json --benchmark_out="$1" --benchmark_out_format=json >/dev/null
  echo "load after $2: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
}
run "$work/first.json" '^(FirstScan|EngineScanSave)/' "$runs"
run "$work/rescan.json" '^(IncrementalRescan|SnapshotCommand)/' "$runs"

python3 - "$work/first.json" "$work/rescan.json" <<'EOF'
import json, statistics, sys

runs = {}
for path in sys.argv[1:]:
    for b in json.load(open(path))["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            if b.get("error_occurred"):
                print(f"{b['name']}: {b.get('error_message')}")
            continue
        name = b["run_name"].split("/iterations:")[0].replace("/manual_time", "")
        scale = {"ms": 1, "us": 1e-3, "ns": 1e-6}[b["time_unit"]]
        runs.setdefault(name, []).append((b["real_time"] * scale, b))

def median(name, key=None):
    values = [r[0] if key is None else r[1][key] for r in runs.get(name, [])]
    return statistics.median(values) if values else float("nan")

def worst(name, key):
    values = [r[1][key] for r in runs.get(name, []) if key in r[1]]
    return max(values) if values else float("nan")

def each(name, key):
    return " ".join(f"{v:.0f}" for v in sorted(r[1][key] for r in runs.get(name, []) if key in r[1]))

first, engine = median("FirstScan"), median("EngineScanSave")
rescan = median("IncrementalRescan")
print(f"entries in the snapshot: {median('FirstScan', 'entries'):.0f}")
print(f"first scan through the controller: {first:9.1f} ms  (longest stall {worst('FirstScan', 'stall_ms'):.1f} ms)")
print(f"brisek-engine scan --save:         {engine:9.1f} ms")
print(f"  ratio {first / engine:.3f} (target <= 1.15)")
print(f"incremental rescan (10 folders):   {rescan:9.1f} ms  (longest stall {worst('IncrementalRescan', 'stall_ms'):.1f} ms)")
print(f"  share of the first scan {100 * rescan / first:.1f}% (target < 5%)")
for which in ("page", "reveal"):
    name = f"SnapshotCommand/{which}"
    print(f"snapshot{which.capitalize():7s} median {median(name):.3f} ms, slowest "
          f"{worst(name, 'slowest_ms'):.3f} ms (target < 5 ms), longest stall "
          f"{worst(name, 'stall_ms'):.1f} ms")
print(f"main-thread stall target: < 50 ms; each run's longest stall (ms): first scan "
      f"{each('FirstScan', 'stall_ms')}, rescan {each('IncrementalRescan', 'stall_ms')}")
EOF
