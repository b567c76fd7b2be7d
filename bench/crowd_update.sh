#!/usr/bin/env bash
# A release day: many installed updaters started at once against one nginx on
# 127.0.0.1 that accepts few connections and sends slowly. Prints how many
# ended at version 2 (byte for byte) and how long the slowest took, with
# nginx's count of connections it closed or refused. Not part of CI: the
# default setting (100 updaters, 48 connections, 5 kB/s per connection, real
# pauses between attempts) takes many minutes.
#   bench/crowd_update.sh [BUILD_DIR]
# Settings through the environment (tests/e2e/crowdupdate_test.cpp):
#   VM3_CROWD_UPDATERS=100 VM3_CROWD_CONNECTIONS=48 VM3_CROWD_LIMIT_CONN=0
#   VM3_CROWD_RATE=5k VM3_CROWD_BACKOFF_SCALE=1 VM3_CROWD_TIME_LIMIT_S=3600
# VM3_CROWD_BACKOFF_SCALE=0 retries at once, as the updater did before it
# paused between attempts.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
test_program=$build/tests/e2e/e2e_crowdupdate_test
for needed in "$test_program" "$build/src/update_testbuild" "$build/tools/vm3publish"; do
  [ -x "$needed" ] || { echo "build $needed first (targets e2e_crowdupdate_test update_testbuild vm3publish sample_trees_testbuild)" >&2; exit 2; }
done

export QT_QPA_PLATFORM=offscreen VM3_TEST_SOURCE_DIR=$root VM3_TEST_BINARY_DIR=$build
export VM3_CROWD_UPDATERS=${VM3_CROWD_UPDATERS:-100}
export VM3_CROWD_CONNECTIONS=${VM3_CROWD_CONNECTIONS:-48}
export VM3_CROWD_LIMIT_CONN=${VM3_CROWD_LIMIT_CONN:-0}
export VM3_CROWD_RATE=${VM3_CROWD_RATE:-5k}
export VM3_CROWD_BACKOFF_SCALE=${VM3_CROWD_BACKOFF_SCALE:-1}
export VM3_CROWD_TIME_LIMIT_S=${VM3_CROWD_TIME_LIMIT_S:-3600}
# A hundred updaters and their sample clients need more open files than the default.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

output=$(mktemp)
trap 'rm -f "$output"' EXIT
status=0
"$test_program" --gtest_filter='CrowdUpdateTest.*' >"$output" 2>&1 || status=$?
grep '^crowd:' "$output" || { tail -50 "$output"; exit 1; }
if [ "$status" -ne 0 ]; then
  echo "not every updater ended at version 2; the first failure:"
  grep -m1 -A40 'updater [0-9]* (' "$output" || true
fi
