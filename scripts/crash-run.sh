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
extra=${2:-40}
test_binary=$build_dir/tests/pipeline/pipeline_crashrecovery_test
[ -x "$test_binary" ] || { echo "build the tests first: $test_binary" >&2; exit 2; }
export QT_QPA_PLATFORM=offscreen VM3_TEST_BINARY_DIR=$build_dir VM3_CRASH_ALL_POINTS=1 VM3_CRASH_EXTRA_FILES=$extra
start=$(date +%s)
status=0
"$test_binary" --gtest_filter='Shards/CrashPointsTest.*' 2>/dev/null | grep -E '^crash points|^\[  (PASSED|FAILED)|Failure' || status=$?
echo "elapsed: $(( $(date +%s) - start )) s"
exit $status
