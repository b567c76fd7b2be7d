#!/usr/bin/env bash
# The packed product ini as a memory and disk bomb: a container of 512 MiB
# of zeros, made with vm3patch (some 80 KB), unpacked the way the updater
# unpacks its ini before the signature check, without the size cap and with
# it. Prints the peak memory (maximum resident set) and the bytes written.
#   bench/ini_bomb.sh [BUILD_DIR]        VM3_BOMB_MB=512 by default
# (The writer's encoder takes some ten times the file in memory, so larger
# bombs need that much to be made; unpacking grows linearly with the size.)
# Target: with the cap, refused with a peak of a few tens of MB, nothing written.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
unpack=$build/bench/ini_unpack
vm3patch=$build/patching/vm3patch
size_mb=${VM3_BOMB_MB:-512}
for tool in "$unpack" "$vm3patch"; do
  [ -x "$tool" ] || { echo "build $tool first" >&2; exit 2; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c "${size_mb}M" /dev/zero > "$work/zeros"
"$vm3patch" make-container "$work/zeros" "$work/bomb" >/dev/null
rm "$work/zeros"
echo "bomb: $(stat -c %s "$work/bomb") bytes packed, ${size_mb} MiB unpacked"

measure() { # label, extra arguments...
  local label=$1; shift
  rm -f "$work/out"
  local status=0
  /usr/bin/time -f %M -o "$work/rss" "$unpack" "$work/bomb" "$work/out" "$@" 2>"$work/err" || status=$?
  local written=0
  [ -e "$work/out" ] && written=$(stat -c %s "$work/out")
  local rss_kb; rss_kb=$(tail -n 1 "$work/rss")
  printf '%-10s exit %d  peak memory %8.1f MiB  written %12d bytes\n' \
    "$label" "$status" "$(echo "$rss_kb / 1024" | bc -l)" "$written"
  grep -v '^Command exited' "$work/err" | sed 's/^/           /' || true
  echo "$rss_kb" > "$work/rss_$label"
}
measure unbounded --unbounded
measure capped
printf 'peak memory, capped / unbounded: %.4f\n' "$(echo "$(cat "$work/rss_capped") / $(cat "$work/rss_unbounded")" | bc -l)"
