#!/usr/bin/env bash
# The one command that installs what is needed, builds and runs all tests.
#   scripts/test.sh            normal build in build/
#   scripts/test.sh --sanitize AddressSanitizer + UBSan build in build-asan/
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
if [ "${1:-}" = "--sanitize" ]; then
  "$root/scripts/build.sh" "$root/build-asan" -DVM3_SANITIZE=ON -DVM3_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
  "$root/scripts/run-tests.sh" "$root/build-asan"
else
  "$root/scripts/build.sh" "$root/build"
  "$root/scripts/run-tests.sh" "$root/build"
fi
