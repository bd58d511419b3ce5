#!/usr/bin/env bash
# Builds one fuzz target with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz/ and runs it for SECONDS
# (default 30), after replaying its seed corpus fuzz/corpus/TARGET/. Inputs
# that reach new code are kept in build-fuzz/corpus/TARGET/. An input that
# fails is copied into the seed corpus as a regression case, its path is
# printed, and the exit status is non-zero. Words of the input's language
# come from fuzz/dict/.
#   ./scripts/fuzz.sh token 600
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 TARGET [SECONDS]  (targets: $(ls fuzz/corpus | tr '\n' ' '))" >&2
  exit 2
fi
target="$1"
seconds="${2:-30}"
seeds="fuzz/corpus/$target"
if [ ! -d "$seeds" ]; then
  echo "no fuzz target $target (targets: $(ls fuzz/corpus | tr '\n' ' '))" >&2
  exit 2
fi

./scripts/deps.sh clang libclang-rt-14-dev
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARVEX_FUZZ=ON -DTARVEX_ASAN=ON -DTARVEX_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "fuzz_$target"

work="build-fuzz/corpus/$target"
artifacts="build-fuzz/artifacts/$target"
log="build-fuzz/fuzz_$target.log"
rm -rf "$artifacts"
mkdir -p "$work" "$artifacts"
# Targets share a dictionary by the last word of their names (head, reply).
dict=()
if [ -f "fuzz/dict/${target##*_}.dict" ]; then dict=(-dict="fuzz/dict/${target##*_}.dict"); fi
rc=0
# New inputs go to the first directory; the seeds are only read.
"build-fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 \
  -print_final_stats=1 -artifact_prefix="$artifacts/" "${dict[@]}" \
  "$work" "$seeds" >"$log" 2>&1 || rc=$?
if [ "$rc" = 0 ]; then
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "fuzz_$target: ${runs:-?} inputs in ${seconds}s, no failure (log: $log)"
  exit 0
fi
tail -n 60 "$log" >&2
found=0
for f in "$artifacts"/{crash,leak,timeout,oom}-*; do
  [ -e "$f" ] || continue
  cp "$f" "$seeds/"
  echo "fuzz_$target: failing input kept as $seeds/$(basename "$f")" >&2
  found=1
done
[ "$found" = 1 ] || echo "fuzz_$target: failed (status $rc) without an input (log: $log)" >&2
exit 1
