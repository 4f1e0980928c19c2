#!/usr/bin/env bash
# Configures and builds into the given folder: build.sh DIR [cmake options...]
# Compiles with one job per core, or CMAKE_BUILD_PARALLEL_LEVEL jobs when set.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$dir" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
