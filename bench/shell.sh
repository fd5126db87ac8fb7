#!/bin/sh
# The application's start-up benchmark (bench_shell) in a desktop session of its own: a virtual X
# server and a private session bus, as the window tests run. Needs the release tree (build/);
# arguments go to the benchmark program.
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
exec "$root/tests/Shell/display-session" "$root/build/bench/bench_shell" "$@"
