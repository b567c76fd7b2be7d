#!/usr/bin/env bash
# The long crash run: the client step of the real updater killed at every one
# of its crash points, with extra files so that the points number in the
# hundreds; after each kill the next start with the image server away must
# leave version 1 or version 2 exactly, and a further start completes.
#   scripts/crash-run.sh [BUILD_DIR] [EXTRA_FILES]
# Prints, per shard, the points run and how many recovered to each version.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$root/build}
extra=${2:-20}
test_binary=$build_dir/tests/pipeline/pipeline_crashrecovery_test
[ -x "$test_binary" ] || { echo "build the tests first: $test_binary" >&2; exit 2; }
export QT_QPA_PLATFORM=offscreen VM3_TEST_BINARY_DIR=$build_dir VM3_CRASH_ALL_POINTS=1 VM3_CRASH_EXTRA_FILES=$extra
start=$(date +%s)
# The suite's four shards run side by side: a point costs little processor
# time but waits for process starts and file system flushes.
pids=()
for shard in 0 1 2 3; do
  "$test_binary" --gtest_filter="Shards/CrashPointsTest.*/$shard" > "$build_dir/crash-run-$shard.log" 2>/dev/null &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
grep -hE '^crash points|^\[  (PASSED|FAILED)|Failure|a mix after' "$build_dir"/crash-run-?.log
echo "elapsed: $(( $(date +%s) - start )) s"
exit $status
