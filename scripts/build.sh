#!/usr/bin/env bash
# Sets up a fresh machine and builds everything; quick when both are done already.
# Prints the build folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" >&2
build="${TOVU_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
# CMAKE_BUILD_PARALLEL_LEVEL caps the jobs, as on a small or shared machine.
cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >&2
echo "$build"
