#!/bin/bash
# A card draft of a picked folder through the controller (capture, then "saveMedia": staging,
# publishing and the library write) beside `brisek-engine scan --save` of the same folder, in one
# run with the repetitions of the two sides interleaved at random; then the main-thread time of
# "saveMedia" in a library of 10,000 cards. Prints the medians, the ratio the draft is held to,
# the longest main-thread stalls and the load.
#
# The folder has the media-disk shape of bench/make_tree.py, on an ext4 image of its own in
# /dev/shm, made and filled once; without root it is made in $TREE_DIR. Both sides run with
# FFmpeg made unavailable (no duration is measured), as bench/scan_controller.sh does.
#
# usage: bench/drafts.sh [ENTRIES]   (environment: RUNS=7 BUILD=build)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
entries=${1:-100000}
runs=${RUNS:-7}
build=${BUILD:-$source_dir/build}
engine=$build/tools/brisek-engine
bench=$build/bench/bench_drafts

for program in "$engine" "$bench"; do
  if [[ ! -x $program ]]; then
    echo "build the release tree first: cmake -S . -B build -G Ninja" \
      "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRISEK_BENCHMARKS=ON && cmake --build build" >&2
    exit 1
  fi
done
command -v ffmpeg >/dev/null || { echo "make_tree.py --media-disk needs ffmpeg" >&2; exit 1; }

source "$here/bench-tree.sh"
tree=$(bench_tree "drafts-$entries" "$entries" --media-disk --real-fraction "${REAL_FRACTION:-0.002}")
echo "tree: $tree ($(find "$tree" | wc -l) entries), $(nproc) cores, $runs runs" >&2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export GLIBC_TUNABLES=glibc.malloc.hugetlb=1
without_ffmpeg "$work/noffmpeg"
find "$tree" >/dev/null

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
"$bench" --tree="$tree" --engine="$engine" --benchmark_repetitions="$runs" \
  --benchmark_enable_random_interleaving=true --benchmark_format=json \
  --benchmark_out="$work/drafts.json" --benchmark_out_format=json >/dev/null
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

python3 - "$work/drafts.json" <<'PY'
import json, statistics, sys

runs = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("error_occurred"):
        print(f"{b['name']}: {b.get('error_message')}")
        continue
    if b.get("run_type") != "iteration":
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

draft, engine, save = median("DraftCaptureSave"), median("EngineScanSave"), median("SaveMedia/10000")
print(f"draft of the folder and its save: {draft:9.1f} ms  (longest stall {worst('DraftCaptureSave', 'stall_ms'):.1f} ms)")
print(f"brisek-engine scan --save:        {engine:9.1f} ms")
print(f"  ratio {draft / engine:.3f} (target <= 1.2)")
print(f"saveMedia, 10,000 cards:          {save:9.1f} ms  (median stall {median('SaveMedia/10000', 'stall_ms'):.1f} ms, "
      f"longest {worst('SaveMedia/10000', 'stall_ms'):.1f} ms; target < 100 ms)")
PY
