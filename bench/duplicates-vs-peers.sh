#!/bin/bash
# The duplicate finder's content mode beside jdupes, rdfind and rmlint on the same generated
# trees, on all cores and on two, a correctness gate against jdupes, and name mode over
# 5,100,000 catalogue rows. Needs the release tree (see catalogue-vs-plocate.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bench=$PWD/build/bench/bench_duplicates
for tool in jdupes rdfind rmlint; do
  command -v $tool >/dev/null || sudo apt-get install -y $tool
done
[ -x /usr/bin/time ] || sudo apt-get install -y time
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# BRISEK_DUPES_TREES names a folder that keeps the generated trees between runs (the generator
# is deterministic); by default they are made afresh in the temporary folder.
trees=${BRISEK_DUPES_TREES:-$work}
mkdir -p "$trees"
make_tree() {
  [ -d "$trees/$1" ] && return
  "$bench" --make-tree "$trees/$1.part" "${@:2}" && mv "$trees/$1.part" "$trees/$1"
}
make_tree large 4000 2000000           # about 4 GB, hidden files, copied folders
make_tree small 100000 8192            # many small files
make_tree plain 3000 200000 --plain    # no hidden files, no copied folders
for tree in large small plain; do
  echo "$tree: $(find "$trees/$tree" -type f | wc -l) files, $(du -sh "$trees/$tree" | cut -f1)"
done

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
seconds() { local s e; s=$(date +%s%N); "$@" >/dev/null 2>&1; e=$(date +%s%N); awk -v n=$((e - s)) 'BEGIN {printf "%.4f\n", n / 1e9}'; }
# Our whole run (process start, the scanner's index of the tree, the search) and, from its own
# report, the index and the search alone and the search's processor time, all threads: "wall scan
# find cpu". On a shared machine the processor times vary less than the wall times.
ours() {
  local s e out
  s=$(date +%s%N); out=$("$@" 2>&1 >/dev/null); e=$(date +%s%N)
  echo "$(awk -v n=$((e - s)) 'BEGIN {printf "%.4f", n / 1e9}') $(echo "$out" | awk '{print $2, $4, $12}')"
}
column() { awk -v c="$1" '{print $c}' | median; }

mkdir -p "$work/empty"
start=$(for i in 1 2 3; do seconds "$bench" --content "$work/empty"; done | median)
echo "brisek process start and an empty tree: ${start} s (load $(cut -d' ' -f1-3 /proc/loadavg))"

for tree in large small; do
  dir=$trees/$tree
  find "$dir" -type f -exec cat {} + >/dev/null  # every run starts from a warm page cache
  for cpus in all 0,1; do
    run=()
    [ "$cpus" != all ] && run=(taskset -c "$cpus")
    runs=$(for i in 1 2 3; do ours "${run[@]}" "$bench" --content "$dir"; done)
    ours=$(echo "$runs" | column 1)
    split="index $(echo "$runs" | column 2) s, search $(echo "$runs" | column 3) s, search cpu $(echo "$runs" | column 4) s"
    jd=$(for i in 1 2 3; do seconds "${run[@]}" jdupes -r -q "$dir"; done | median)
    jdcpu=$(for i in 1 2 3; do /usr/bin/time -f "%U %S" "${run[@]}" jdupes -r -q "$dir" 2>&1 >/dev/null | tail -1 | awk '{print $1 + $2}'; done | median)
    rd=$(for i in 1 2 3; do seconds "${run[@]}" rdfind -dryrun true -outputname "$work/rd.txt" "$dir"; done | median)
    # rmlint renames an existing output file aside before writing a new one: never point it at
    # a device such as /dev/null (as root that replaces the device with a plain file).
    rm=$(for i in 1 2 3; do (cd "$work" && seconds "${run[@]}" rmlint -o summary:"$work/rmlint.txt" "$dir"); done | median)
    echo "$tree cores=$cpus: brisek ${ours} s (${split}), jdupes -r ${jd} s (cpu ${jdcpu} s), rdfind ${rd} s, rmlint ${rm} s (load $(cut -d' ' -f1-3 /proc/loadavg))"
  done
done

# Correctness gate: the same duplicate sets as jdupes (empty files count as duplicates there too).
"$bench" --content "$trees/plain" 2>/dev/null >"$work/ours.txt"
jdupes -r -z -q "$trees/plain" | python3 -c '
import sys
groups, cur = [], []
for line in sys.stdin.read().split("\n"):
    if line.strip(): cur.append(line)
    elif cur: groups.append(sorted(cur)); cur = []
if cur: groups.append(sorted(cur))
for g in sorted(groups):
    print("\n".join(g)); print()' >"$work/jdupes.txt"
if diff -q "$work/ours.txt" "$work/jdupes.txt" >/dev/null; then
  echo "gate: same duplicate sets as jdupes ($(grep -c '^$' "$work/ours.txt") groups)"
else
  echo "gate: DIFFERENT duplicate sets"; diff "$work/ours.txt" "$work/jdupes.txt" | head -20
fi

"$bench" --benchmark_filter=BM_NameMode 2>/dev/null | grep -E "^BM"
