#!/bin/sh
# The description panel's benchmark (bench_description) in a desktop session of its own: a virtual
# X server with a window manager and a private session bus, as the window tests run. Needs the
# release tree (build/); arguments go to the benchmark program.
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
exec "$root/tests/Shell/display-session" "$root/build/bench/bench_description" "$@"
