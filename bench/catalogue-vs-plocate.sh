#!/bin/bash
# Catalogue search beside plocate on the same generated paths (three disks of 1,700,000 entries),
# on all cores and on two. The database is built without visibility checks (the paths do not
# exist here, and plocate would hide every match). Needs the release tree: cmake -S . -B build -G Ninja
# -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRISEK_BENCHMARKS=ON && cmake --build build
set -euo pipefail
cd "$(dirname "$0")/.."
bench=build/bench/bench_catalogue
command -v plocate >/dev/null || sudo apt-get install -y plocate
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The program runs with malloc's large blocks on transparent huge pages, as scripts/run starts it.
export GLIBC_TUNABLES="${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.hugetlb=1"
"$bench" --dump-paths="$work/paths.txt"
echo "paths: $(wc -l <"$work/paths.txt")"

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
seconds() { local s e; s=$(date +%s%N); "$@" >/dev/null; e=$(date +%s%N); awk -v n=$((e - s)) 'BEGIN {printf "%.4f\n", n / 1e9}'; }

for cpus in all 0,1; do
  run=()
  [ "$cpus" != all ] && run=(taskset -c "$cpus")
  echo "== cores: $cpus; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  build=$(for i in 1 2 3; do seconds "${run[@]}" plocate-build -l no -p "$work/paths.txt" "$work/db"; done | median)
  echo "plocate-build -p: ${build} s"
  for terms in "concert" "zebra" "концерт" "qqqxyz" "live 2019" "zebra concert" "концерт запись"; do
    read -r -a words <<<"$terms"
    count=$("${run[@]}" plocate -d "$work/db" -c -i "${words[@]}" || true)
    c=$(for i in 1 2 3 4 5; do seconds "${run[@]}" plocate -d "$work/db" -c -i "${words[@]}"; done | median)
    l=$(for i in 1 2 3 4 5; do seconds "${run[@]}" plocate -d "$work/db" -i -l 150 "${words[@]}"; done | median)
    echo "plocate '$terms': count $count, -c -i ${c} s, -i -l 150 ${l} s"
  done
  "${run[@]}" "$bench" --check
  "${run[@]}" "$bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_filter='BM_Search' 2>/dev/null | grep -E "median|^BM"
  "${run[@]}" "$bench" --benchmark_filter='BM_BuildIndex|BM_NameRanking' 2>/dev/null | grep -E "^BM"
done
