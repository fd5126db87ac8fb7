# Helpers of the side-by-side scripts, sourced by them (bash).

# bench_tree NAME ENTRIES MAKE_TREE_ARGUMENTS...
# Prints the path of a generated tree of ENTRIES entries made by bench/make_tree.py with the
# given arguments, made once and reused: as root on an ext4 image of its own in /dev/shm
# (/dev/shm/brisek-bench-NAME.img, mounted at /dev/shm/brisek-bench-NAME), otherwise in
# $TREE_DIR or /tmp/brisek-bench-NAME.
bench_tree() {
  local name=$1 entries=$2
  shift 2
  local tree
  if [[ $(id -u) -eq 0 && -d /dev/shm ]]; then
    local image=/dev/shm/brisek-bench-$name.img point=/dev/shm/brisek-bench-$name
    mkdir -p "$point"
    if ! mountpoint -q "$point"; then
      if [[ ! -f $image ]]; then
        truncate -s $((entries / 1000 * 6 + 1024))M "$image"
        mkfs.ext4 -q -F -N $((entries + entries / 5)) "$image"
      fi
      mount -o loop "$image" "$point"
    fi
    tree=$point/tree
  else
    tree=${TREE_DIR:-/tmp/brisek-bench-$name}/tree
  fi
  if [[ ! -f $tree/.complete ]]; then
    rm -rf "$tree"
    echo "making a tree of $entries entries in $tree ..." >&2
    python3 "$(dirname "${BASH_SOURCE[0]}")/make_tree.py" "$tree" --entries "$entries" "$@" >&2
    touch "$tree/.complete"
  fi
  echo "$tree"
}

# without_ffmpeg FOLDER
# Puts a library of the name the program loads for FFmpeg, without a single function, into
# FOLDER and onto LD_LIBRARY_PATH: no duration is measured by either side of a comparison.
without_ffmpeg() {
  local major
  major=$(ls /usr/lib/*/libavformat.so.[0-9]* | head -1 | sed 's/.*\.so\.\([0-9]*\).*/\1/')
  mkdir -p "$1"
  echo 'int brisek_no_ffmpeg;' | cc -shared -fPIC -x c - -o "$1/libavformat.so.$major"
  export LD_LIBRARY_PATH="$1"
}
