#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh [BUILD_DIR] [extra cmake arguments...]
# BUILD_DIR defaults to build/. Pass -DVM3_SANITIZE=ON for the sanitizer tree.
# VM3_BUILD_TARGETS (blank-separated) builds only those targets.
# This is the development build (tests, demo, CI): it allows the public demo
# signing key, so that an updater built without VM3_SIGNATURE_PUBLIC_KEY
# trusts it (and says so on every start). Builds for users name their key
# and leave VM3_ALLOW_DEMO_KEY off (see README).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$root/build}
shift || true
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build_dir" "${generator[@]}" -DVM3_ALLOW_DEMO_KEY=ON "$@"
else
  cmake -S "$root" -B "$build_dir" -DVM3_ALLOW_DEMO_KEY=ON "$@"
fi
targets=()
for target in ${VM3_BUILD_TARGETS:-}; do
  targets+=(--target "$target")
done
cmake --build "$build_dir" --parallel "$(nproc)" "${targets[@]}"
