#!/usr/bin/env bash
# Builds the libFuzzer targets into build/fuzz (clang 19: the oldest Debian
# clang whose concepts support lets libstdc++ 12 declare std::expected),
# replays each target's regression inputs, then fuzzes each target for a
# fixed time from the seed corpus that make_corpus writes.
#   fuzz.sh [SECONDS_PER_TARGET] [TARGET...]   (default 30 s, every target)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-30}
shift || true
dir="$root/build/fuzz"
CC=clang-19 CXX=clang++-19 cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMO_FUZZ=ON >/dev/null
cmake --build "$dir" -j"$(nproc)"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for exe in "$dir"/fuzz/*_fuzz; do targets+=("$(basename "$exe" _fuzz)"); done
fi
rm -rf "$dir/corpus" "$dir/work" "$dir/artifacts"
"$dir/fuzz/make_corpus" "$dir/corpus"
mkdir -p "$dir/artifacts"
limits=(-rss_limit_mb=512 -malloc_limit_mb=256 -timeout=10)
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
for t in "${targets[@]}"; do
  exe="$dir/fuzz/${t}_fuzz"
  work="$dir/work/$t"
  mkdir -p "$work"
  [ -d "$dir/corpus/$t" ] && cp "$dir/corpus/$t"/* "$work"/
  regressions=("$root/fuzz/regressions/$t"/*)
  if [ -e "${regressions[0]}" ]; then
    echo "== $t: ${#regressions[@]} regression inputs"
    "$exe" "${limits[@]}" "${regressions[@]}" >"$dir/artifacts/$t.replay.log" 2>&1 ||
      { cat "$dir/artifacts/$t.replay.log"; exit 1; }
  fi
  echo "== $t: fuzzing for ${secs} s"
  "$exe" "${limits[@]}" -max_total_time="$secs" -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/$t-" "$work" >"$dir/artifacts/$t.log" 2>&1 ||
    { tail -n 60 "$dir/artifacts/$t.log"; exit 1; }
  grep -E "^stat::number_of_executed_units|DONE" "$dir/artifacts/$t.log" | tail -n 2
done
echo "fuzz targets passed: ${#targets[@]}"
