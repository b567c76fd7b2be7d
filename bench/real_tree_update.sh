#!/usr/bin/env bash
# vm3publish on a real release: a desktop application's security update, the
# whole libreoffice-core tree (about 115 MB, one 69 MB shared library
# changed) in the point release as the old version and in the security suite
# as the new one. Prints vm3publish's summary, its peak resident memory and
# its wall time, against the --memory budget. The packages are fetched with
# `apt-get download` into a cache folder outside the tree (nothing is
# committed) and reused by bench/patch_sizes.py --real.
# With --rebuild, vm3publish runs with a patch cache (--cache) and then
# publishes the same release again with the warm cache: it prints the second
# run's summary, memory and time, and compares the two images byte for byte.
# With --demo, the updater itself takes the update end to end instead:
# scripts/demo.sh runs with the two versions laid into the sample client's
# two versions (Resources/extra), publishes them, serves them with nginx,
# updates an installation of the old one and compares it with the new one
# byte for byte; its build folder is BUILD_DIR, its work folder
# BUILD_DIR/real-demo.
# With --older N (N >= 2), the release serves N older versions: the old one
# (--old) and N-1 more (--previous). The archive keeps only the two newest
# versions, so the others are distinct builds of the old one: each of its
# executables that changed in the new version gets a note section of its own
# (objcopy), so that every older version needs patches of its own, made at
# the real size; their sizes say nothing new.
#   bench/real_tree_update.sh [--memory SIZE] [--cache DIR] [--older N] [--rebuild | --demo] [BUILD_DIR]
# Needs: apt sources with the point release and its security suite, and
# /usr/bin/time. Takes minutes: not part of CI.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
memory=1G
cache=$HOME/.cache/vm3-real-pairs
rebuild=0
demo=0
older=1
while [ $# -gt 0 ]; do
  case $1 in
    --memory) memory=$2; shift 2 ;;
    --cache) cache=$2; shift 2 ;;
    --rebuild) rebuild=1; shift ;;
    --demo) demo=1; shift ;;
    --older) older=$2; shift 2 ;;
    *) break ;;
  esac
done
build=${1:-$root/build}
for needed in "$build/tools/vm3publish" "$build/tools/vm3sign" "$build/src/update"; do
  [ -x "$needed" ] || { echo "build $needed first (targets vm3publish vm3sign update)" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (package time)" >&2; exit 2; }

# The two versions' folders, fetched and unpacked into the cache on first use.
mapfile -t folders < <(python3 - "$root/bench" "$cache" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import patch_sizes
versions = patch_sizes.suite_versions("libreoffice-core")
if not versions:
    sys.exit("apt knows no point-release and security versions of libreoffice-core")
for version in versions:
    print(patch_sizes.unpacked("libreoffice-core", version, sys.argv[2]))
PY
)

echo "old: ${folders[0]}"
echo "new: ${folders[1]}"
if [ "$demo" = 1 ]; then
  # Client files at full speed: the patches and containers weigh megabytes.
  exec env VM3_DEMO_EXTRA_V1="${folders[0]}" VM3_DEMO_EXTRA_V2="${folders[1]}" VM3_DEMO_RATE=0 \
    VM3_DEMO_LIMIT_S=900 VM3_DEMO_BUILD_DIR="$build" VM3_DEMO_DIR="$build/real-demo" "$root/scripts/demo.sh"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A client bundle's Contents folder: the package's files plus the updater.
for side in old new; do
  folder=${folders[0]}
  [ "$side" = new ] && folder=${folders[1]}
  contents=$work/$side/Contents
  mkdir -p "$contents/SharedSupport/update.app/Contents/MacOS"
  cp -a "$folder/." "$contents/"
  cp "$build/src/update" "$contents/SharedSupport/update.app/Contents/MacOS/update"
done
"$build/tools/vm3sign" keygen "$work/key.der" "$work/public.der" >/dev/null
previous=()
for ((k = 2; k <= older; ++k)); do
  build_k=$work/older$k/Contents
  mkdir -p "$work/older$k"
  cp -a "$work/old/Contents" "$build_k"
  note=$work/note$k
  printf 'older build %d\n' "$k" > "$note"
  (cd "$work/old/Contents" && find . -type f) | while read -r path; do
    if ! cmp -s "$work/old/Contents/$path" "$work/new/Contents/$path" 2>/dev/null \
       && [ "$(head -c4 "$build_k/$path" | od -An -tx1 | tr -d ' ')" = 7f454c46 ]; then
      objcopy --add-section .note.vm3build="$note" "$build_k/$path"
    fi
  done
  previous+=(--previous "$build_k")
done

publish() { # IMAGE_DIR [vm3publish options...]
  local image=$1
  shift
  /usr/bin/time -f "peak resident memory: %M KiB, wall time: %e s (user %U s, system %S s)" \
    "$build/tools/vm3publish" --old "$work/old/Contents" --new "$work/new/Contents" --version 2 \
    --version-text security-update --key "$work/key.der" --out "$image" --memory "$memory" \
    --published 2026-01-01T00:00:00Z "${previous[@]}" "$@"
}
if [ "$rebuild" = 0 ]; then
  publish "$work/image"
  echo "budget: --memory $memory"
  exit 0
fi
echo "== first run, empty cache"
publish "$work/image" --cache "$work/patch-cache"
echo "== the same release again, warm cache"
publish "$work/image-again" --cache "$work/patch-cache"
echo "budget: --memory $memory"
if diff -r "$work/image" "$work/image-again" >/dev/null; then
  echo "images: the rebuilt image is the same byte for byte"
else
  echo "images: the rebuilt image DIFFERS"
  exit 1
fi
