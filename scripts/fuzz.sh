#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and replays through
# each of them the seed corpus it writes with the publishing side's writers.
#   scripts/fuzz.sh [BUILD_DIR]      BUILD_DIR defaults to build-fuzz/
# Targets without seeds get a short fuzzing run instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$root/build-fuzz}
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
# The targets never verify a release; the updater code they link trusts the demo key.
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build_dir" "${generator[@]}" -DVM3_BUILD_FUZZ=ON \
    -DVM3_BUILD_TESTS=OFF -DVM3_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVM3_ALLOW_DEMO_KEY=ON
else
  cmake -S "$root" -B "$build_dir" -DVM3_ALLOW_DEMO_KEY=ON >/dev/null
fi
targets=()
for src in "$root"/fuzz/*_fuzz.cpp; do
  [ -e "$src" ] && targets+=("$(basename "$src" .cpp)")
done
[ ${#targets[@]} -gt 0 ] || exit 0
cmake --build "$build_dir" --parallel "$(nproc)" --target "${targets[@]}"

seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
# Large declared sizes are legitimate reservations that stay untouched.
limits=(-malloc_limit_mb=4200 -rss_limit_mb=3000)
for t in "${targets[@]}"; do
  corpus="$seeds/${t%_fuzz}"
  # A target writes its seeds when asked and exits.
  mkdir -p "$corpus"
  VM3_FUZZ_WRITE_SEEDS="$corpus" "$build_dir/fuzz/$t" -runs=0 >/dev/null 2>&1
  [ -n "$(ls -A "$corpus")" ] || rmdir "$corpus"
  if [ -d "$corpus" ]; then
    echo "fuzz: replaying $(ls "$corpus" | wc -l) seeds through $t"
    "$build_dir/fuzz/$t" "${limits[@]}" -runs=0 "$corpus"
  else
    echo "fuzz: no seeds for $t, fuzzing 2000 runs"
    "$build_dir/fuzz/$t" "${limits[@]}" -runs=2000 -seed=1
  fi
done
echo "fuzz: all targets ran clean"
