#!/usr/bin/env bash
# Builds and runs every test: C++ tests (plain and under ASan+UBSan), the
# Python tests, an import of the same module under the other CPython, and a
# short run of every fuzz target with its regression inputs (under CI=true
# a fixed number of inputs from a fixed seed, see scripts/fuzz.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
# The C++ tests run, and build.sh compiles, with one job per core, or
# CMAKE_BUILD_PARALLEL_LEVEL jobs when set.
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

echo "== build (tests with test hooks; benchmarks compiled, not run)"
bash "$root/scripts/build.sh" "$root/build/test" -DVELMO_TEST_HOOKS=ON -DVELMO_BUILD_BENCH=ON
echo "== C++ tests"
ctest --test-dir "$root/build/test" -j"$jobs" --output-on-failure

echo "== Python tests"
PYTHONPATH="$root/build/test" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider "$root/tests/python"

echo "== stable ABI: import under every other CPython 3.9+ on the PATH (and pyenv's)"
checked=0
where='import os, sys; print(os.path.realpath(sys.executable))'
seen=" $(/usr/bin/python3 -c "$where") "
for py in $( { which -a python3 python3.9 python3.10 python3.11 python3.12 python3.13 2>/dev/null; ls /root/.pyenv/versions/3.*/bin/python3 2>/dev/null; } | sort -u); do
  exe=$("$py" -c "$where" 2>/dev/null) || continue  # also skips shims without a version
  "$py" -c 'import sys; sys.exit(sys.version_info < (3, 9))' || continue  # the module needs 3.9+
  case "$seen" in *" $exe "*) continue ;; esac
  seen="$seen$exe "
  PYTHONPATH="$root/build/test" "$py" -c 'import velmo, sys; print("imported velmo", velmo.__version__, "under", sys.version.split()[0])'
  checked=$((checked + 1))
done
echo "other interpreters checked: $checked"

echo "== pip install (no build isolation, nothing downloaded) into a temporary folder, then import"
target=$(mktemp -d)
trap 'rm -rf "$target"' EXIT
/usr/bin/python3 -m pip install -q --no-build-isolation --no-index --disable-pip-version-check --no-cache-dir \
  --root-user-action=ignore --target "$target" "$root"
(cd "$target" && PYTHONPATH="$target" /usr/bin/python3 -c 'import velmo; print("installed velmo", velmo.__version__, "at", velmo.__file__)')

echo "== sanitizer build (ASan + UBSan)"
bash "$root/scripts/build.sh" "$root/build/asan" -DVELMO_SANITIZE=ON -DVELMO_TEST_HOOKS=ON
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$root/build/asan" -j"$jobs" --output-on-failure

echo "== fuzz targets (regression inputs, then 20 s each, or a fixed count each under CI=true)"
bash "$root/scripts/fuzz.sh" 20
