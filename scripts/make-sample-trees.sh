#!/usr/bin/env bash
# Lays out the sample client's two versions as installed client bundles.
#   scripts/make-sample-trees.sh [--build BUILD_DIR] [--updater PROGRAM] OUTDIR
# Writes OUTDIR/v1 and OUTDIR/v2, each holding "Velmorine 3 Client.app" with
# Contents/{Info.plist,MacOS,Frameworks,Resources,SharedSupport}; the
# installation directory the updater works on is that Contents folder. The
# built updater (PROGRAM, default BUILD_DIR/src/update) lies in
# Contents/SharedSupport/update.app. BUILD_DIR (default build/) must hold a
# build of the project (the sample_trees target runs this).
# Modes are those the updater itself gives (0755 for the programs and
# libraries, 0644 for the rest) and every file gets a fixed time stamp per
# version, so publishing a tree twice gives the same bytes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$root/build
updater=
while [ $# -gt 1 ]; do
  case $1 in
    --build) build_dir=$2 ;;
    --updater) updater=$2 ;;
    *) break ;;
  esac
  shift 2
done
if [ $# -ne 1 ]; then
  echo "usage: $0 [--build BUILD_DIR] [--updater PROGRAM] OUTDIR" >&2
  exit 2
fi
out=$1
updater=${updater:-$build_dir/src/update}
sample_build=$build_dir/tools/sampleclient
content=$root/tools/sampleclient/content
for f in "$updater" "$sample_build/v1/vm3client_mac" "$sample_build/v2/vm3client_mac"; do
  [ -x "$f" ] || { echo "$0: $f is missing; build the project first (scripts/build.sh $build_dir)" >&2; exit 1; }
done

plist() { # executable version-text version-number identifier
  cat <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleExecutable</key>
	<string>$1</string>
	<key>CFBundleIdentifier</key>
	<string>$4</string>
	<key>CFBundlePackageType</key>
	<string>APPL</string>
	<key>CFBundleShortVersionString</key>
	<string>$2</string>
	<key>CFBundleVersion</key>
	<string>$3</string>
</dict>
</plist>
PLIST
}

# Program data of a few hundred kilobytes that changes in part between versions.
atlas() { # version
  python3 - "$1" <<'PY'
import random, sys
version = int(sys.argv[1])
rng = random.Random(20260101)
blocks = [bytes(rng.getrandbits(8) for _ in range(4096)) for _ in range(64)]
if version >= 2:
    edit = random.Random(20260201)
    for i in (5, 17, 40):
        blocks[i] = bytes(edit.getrandbits(8) for _ in range(4096))
    blocks.insert(30, bytes(edit.getrandbits(8) for _ in range(2048)))
    del blocks[50]
sys.stdout.buffer.write(b"VM3ATLAS" + b"".join(blocks))
PY
}

make_tree() { # version text stamp
  local n=$1 text=$2 stamp=$3
  local tmp=$out/v$n.tmp
  rm -rf "$tmp"
  local c="$tmp/Velmorine 3 Client.app/Contents"
  local u="$c/SharedSupport/update.app/Contents"
  mkdir -p "$c/MacOS" "$c/Frameworks" "$c/Resources/translations" "$c/SharedSupport/translations" "$u/MacOS" "$u/Resources"
  plist vm3client_mac "$text" "$n" com.velmorine.client > "$c/Info.plist"
  plist update "$text" "$n" com.velmorine.update > "$u/Info.plist"
  # Debug information is not shipped; stripping it also keeps the image small.
  strip --strip-debug -o "$c/MacOS/vm3client_mac" "$sample_build/v$n/vm3client_mac"
  strip --strip-debug -o "$c/Frameworks/libvmcore.dylib" "$sample_build/v$n/libvmcore.dylib"
  strip --strip-debug -o "$c/Frameworks/libvmui.dylib" "$sample_build/v$n/libvmui.dylib"
  strip --strip-debug -o "$u/MacOS/update" "$updater"
  cp -R "$content/common/." "$content/v$n/." "$c/"
  atlas "$n" > "$c/Resources/atlas.bin"
  for qm in "$sample_build/v$n"/client_*.qm; do cp "$qm" "$c/Resources/translations/"; done
  cp "$sample_build/v$n/update_de.qm" "$c/SharedSupport/translations/"
  echo "Velmorine 3 updater $text" > "$u/Resources/about.txt"

  find "$tmp" -type d -exec chmod 0755 {} +
  find "$tmp" -type f -exec chmod 0644 {} +
  chmod 0755 "$c/MacOS/vm3client_mac" "$u/MacOS/update" "$c"/Frameworks/*.dylib
  find "$tmp" -exec touch -h -d "$stamp" {} +
  rm -rf "$out/v$n"
  mv "$tmp" "$out/v$n"
}

mkdir -p "$out"
make_tree 1 "3.0.1" "2026-01-15 12:00:00Z"
make_tree 2 "3.1.0" "2026-02-15 12:00:00Z"
