#!/usr/bin/env bash
# Builds the libFuzzer targets into build/fuzz (clang 19: the oldest Debian
# clang whose concepts support lets libstdc++ 12 declare std::expected),
# replays each target's regression inputs, then fuzzes each target from the
# seed corpus that make_corpus writes.
#   fuzz.sh [SECONDS_PER_TARGET] [TARGET...]   (default 30 s, every target)
#
# Every run starts from the same seed, FUZZ_SEED (default 1), so the inputs
# it tries depend only on the code, the corpus and how long it runs. A run
# with a time limit still varies with the machine's speed; a run of a fixed
# number of inputs does not and can be replayed exactly:
#   FUZZ_RUNS=N       run N inputs per target instead of for a time
#   FUZZ_RUNS=ci      the per-target counts of ci_runs below (each target well
#                     under a minute); the default when CI=true
#   FUZZ_SEED=4242 scripts/fuzz.sh 600 record   explores with another seed.
# A failing run prints the seed and the count to replay it with. Runs of a
# count replay exactly only with nothing else varying: the corpus is not
# reread during the run (-reload=0) and address randomisation is off
# (setarch -R), since hash tables seeded by addresses change the coverage the
# fuzzer steers by.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-30}
shift || true
seed=${FUZZ_SEED:-1}
runs=${FUZZ_RUNS:-}
if [ -z "$runs" ] && [ "${CI:-}" = true ]; then runs=ci; fi
# Inputs per target for FUZZ_RUNS=ci: about 15 s each on a busy 8-core
# machine (the corpus replay at the start counts too).
ci_runs() {
  case "$1" in
    catalog) echo 100000 ;;
    checkpoint) echo 20000 ;;
    index_batch) echo 200000 ;;
    json) echo 50000 ;;
    open) echo 1500 ;;
    record) echo 30000 ;;
    schema_json) echo 15000 ;;
    sql) echo 60000 ;;
    *) echo 20000 ;;
  esac
}
dir="$root/build/fuzz"
CC=clang-19 CXX=clang++-19 bash "$root/scripts/build.sh" "$dir" -DVELMO_FUZZ=ON

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for exe in "$dir"/fuzz/*_fuzz; do targets+=("$(basename "$exe" _fuzz)"); done
fi
rm -rf "$dir/corpus" "$dir/work" "$dir/artifacts"
"$dir/fuzz/make_corpus" "$dir/corpus"
mkdir -p "$dir/artifacts"
limits=(-rss_limit_mb=512 -malloc_limit_mb=256 -timeout=10 -reload=0)
fixed=()
if setarch "$(uname -m)" -R true 2>/dev/null; then fixed=(setarch "$(uname -m)" -R); fi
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
  if [ -n "$runs" ]; then
    n=$runs
    [ "$n" = ci ] && n=$(ci_runs "$t")
    amount=(-runs="$n")
    again="FUZZ_SEED=$seed FUZZ_RUNS=$n $0 $secs $t"
    echo "== $t: fuzzing $n inputs, seed $seed"
  else
    amount=(-max_total_time="$secs")
    again="FUZZ_SEED=$seed $0 $secs $t (timed: may try other inputs)"
    echo "== $t: fuzzing for ${secs} s, seed $seed"
  fi
  "${fixed[@]}" "$exe" "${limits[@]}" -seed="$seed" "${amount[@]}" -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/$t-" "$work" >"$dir/artifacts/$t.log" 2>&1 ||
    { tail -n 60 "$dir/artifacts/$t.log"; echo "run again: $again"; exit 1; }
  grep -E "^stat::number_of_executed_units|DONE" "$dir/artifacts/$t.log" | tail -n 2
done
echo "fuzz targets passed: ${#targets[@]}"
