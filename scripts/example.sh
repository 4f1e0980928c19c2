#!/usr/bin/env bash
# Builds the module and runs the quickstart example.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$root/build/release" -DVELMO_BUILD_TESTS=OFF
PYTHONPATH="$root/build/release" /usr/bin/python3 "$root/examples/quickstart.py"
