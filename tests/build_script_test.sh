#!/usr/bin/env bash
# scripts/build.sh with stand-ins for set-up and cmake: the build runs as many
# jobs as CMAKE_BUILD_PARALLEL_LEVEL says, or one per processor without it.
set -euo pipefail
source_dir=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/root/scripts" "$scratch/bin"
cp "$source_dir/scripts/build.sh" "$scratch/root/scripts/"
printf '#!/bin/sh\n' > "$scratch/root/scripts/setup.sh"
printf '#!/bin/sh\necho "$*" >> "%s/cmake.log"\n' "$scratch" > "$scratch/bin/cmake"
chmod +x "$scratch/root/scripts/setup.sh" "$scratch/bin/cmake"

jobs_asked() {
  rm -f "$scratch/cmake.log"
  env "$@" PATH="$scratch/bin:$PATH" TOVU_BUILD_DIR="$scratch/build" \
    "$scratch/root/scripts/build.sh" > /dev/null
  sed -n 's/^--build .* -j \([^ ]*\)$/\1/p' "$scratch/cmake.log"
}

failed=0
check() {
  if [ "$2" = "$3" ]; then echo "ok: $1"; else echo "FAILED: $1: -j '$2', expected '$3'"; failed=1; fi
}
check "CMAKE_BUILD_PARALLEL_LEVEL=3" "$(jobs_asked CMAKE_BUILD_PARALLEL_LEVEL=3)" 3
check "unset" "$(jobs_asked -u CMAKE_BUILD_PARALLEL_LEVEL)" "$(nproc)"
check "empty" "$(jobs_asked CMAKE_BUILD_PARALLEL_LEVEL=)" "$(nproc)"
exit $failed
