#!/usr/bin/env bash
# The main job, end to end: a sample client installed in version 1 is brought
# to version 2 by its own updater, through both steps, in a real window.
#
#   scripts/demo.sh
#
# Installs the Debian packages (scripts/setup.sh), builds what the demo needs,
# lays out the sample client in two versions, publishes version 2 with
# vm3publish, serves it with nginx on 127.0.0.1 (version server and image
# server, each on a free port), installs version 1 and starts its updater
# without arguments: on $DISPLAY when there is one, else on an Xvfb display of
# its own. At the end it prints what changed, what was downloaded, how long
# each phase took and whether the updated installation equals version 2 byte
# for byte and mode for mode; it exits non-zero when it does not.
#
# Everything goes to VM3_DEMO_DIR (default build/demo), emptied at the start
# (a folder that is not empty and not a demo folder is refused); the build to
# VM3_DEMO_BUILD_DIR (default build).
# VM3_DEMO_RATE (default 3k) is nginx's limit_rate for the client files, so
# that the downloads last a few seconds and can be watched.
# VM3_DEMO_EXTRA_V1 and VM3_DEMO_EXTRA_V2 (both or neither) are folders laid
# into version 1's and version 2's Contents/Resources/extra, so that the
# update also carries a real program tree (bench/real_tree_demo.sh); links in
# them are left out (product inis cannot describe links) and their modes are
# those the updater gives. VM3_DEMO_LIMIT_S (default 300) bounds the update.
#
# The updater run is update_testbuild: the shipped program with its version
# query and image server taken from the environment (the shipped build asks a
# version server on the standard port and an image server compiled in).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${VM3_DEMO_BUILD_DIR:-$root/build}
work=${VM3_DEMO_DIR:-$build_dir/demo}
rate=${VM3_DEMO_RATE:-3k}
run_limit_s=${VM3_DEMO_LIMIT_S:-300}

say() { printf '\n== %s\n' "$*"; }
fail() { printf 'demo: %s\n' "$*" >&2; exit 1; }

# --- clean-up of everything this run starts --------------------------------
nginx_pid=
xvfb_pid=
updater_pid=
# Programs below the demo folder: the installed and the staged updater (the
# latter also once its file is deleted) and the started client.
demo_processes() {
  local exe pid
  for exe in /proc/[0-9]*/exe; do
    pid=${exe#/proc/}
    pid=${pid%/exe}
    case $(readlink "$exe" 2>/dev/null) in
      "$work"/*) echo "$pid" ;;
    esac
  done
}
stop_all() {
  local pid
  for pid in $(demo_processes) $updater_pid $nginx_pid $xvfb_pid; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in $nginx_pid $xvfb_pid $updater_pid; do
    wait "$pid" 2>/dev/null || true
  done
}
trap stop_all EXIT
trap 'echo demo: interrupted >&2; exit 130' INT TERM

# --- packages, build, sample trees ------------------------------------------
say "Installing packages (scripts/setup.sh)"
"$root/scripts/setup.sh"

say "Building the updater, vm3publish and the sample client in $build_dir"
# The demo signs with the public demo key, which its updater must trust.
VM3_BUILD_TARGETS="update_testbuild vm3publish sample_trees" "$root/scripts/build.sh" "$build_dir" -DVM3_ALLOW_DEMO_KEY=ON

# Only a folder this script made is emptied.
if [ -d "$work" ] && [ ! -e "$work/.vm3-demo" ] && [ -n "$(ls -A "$work")" ]; then
  fail "$work is not empty and not a demo folder; set VM3_DEMO_DIR to another folder"
fi
rm -rf "$work"
mkdir -p "$work"/{nginx,tmp,config,screenshots}
: > "$work/.vm3-demo"
mkdir -m 0700 "$work/runtime"
work=$(cd "$work" && pwd -P)

say "Laying out the sample client, versions 1 (3.0.1) and 2 (3.1.0)"
"$root/scripts/make-sample-trees.sh" --build "$build_dir" --updater "$build_dir/src/update_testbuild" "$work/trees"
v1="$work/trees/v1/Velmorine 3 Client.app/Contents"
v2="$work/trees/v2/Velmorine 3 Client.app/Contents"
if [ -n "${VM3_DEMO_EXTRA_V1:-}${VM3_DEMO_EXTRA_V2:-}" ]; then
  [ -d "${VM3_DEMO_EXTRA_V1:-}" ] && [ -d "${VM3_DEMO_EXTRA_V2:-}" ] \
    || fail "VM3_DEMO_EXTRA_V1 and VM3_DEMO_EXTRA_V2 must both name folders"
  for side in 1 2; do
    extra_from=VM3_DEMO_EXTRA_V$side
    extra="$work/trees/v$side/Velmorine 3 Client.app/Contents/Resources/extra"
    mkdir -p "$extra"
    cp -R "${!extra_from}/." "$extra/"
    find "$extra" -type l -delete
    find "$extra" -type d -exec chmod 0755 {} +
    find "$extra" -type f -exec chmod 0644 {} +
    find "$extra" -type f -name '*.dylib' -exec chmod 0755 {} +
  done
  echo "laid $(find "$v2/Resources/extra" -type f | wc -l) more files ($(du -sh "$v2/Resources/extra" | cut -f1)) into each version's Resources/extra"
fi

say "Publishing version 2 over version 1 with vm3publish"
# The project's demo key: its private half is public, fit for demos only.
python3 - "$root/tests/keys/demo_private_key.der.hex" "$work/demo_private.der" <<'PY'
import sys
text = "".join(line.strip() for line in open(sys.argv[1]) if not line.startswith("#"))
open(sys.argv[2], "wb").write(bytes.fromhex(text))
PY
"$build_dir/tools/vm3publish" --old "$v1" --new "$v2" --version 2 --version-text 3.1.0 \
  --key "$work/demo_private.der" --out "$work/image" --channel stable=2:3.1.0

# --- nginx: version server and image server ---------------------------------
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || fail "nginx is missing (scripts/setup.sh installs nginx-light)"
free_ports() {
  python3 - <<'PY'
import socket
sockets = [socket.socket() for _ in range(2)]
for s in sockets:
    s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in sockets))
PY
}
write_nginx_config() { # version-port image-port
  local temp_paths="" module
  # Each module's temporary folder defaults to a system folder; keep them here.
  for module in client_body proxy fastcgi uwsgi scgi; do
    if [ "$module" = client_body ] || ! "$nginx" -V 2>&1 | grep -q -- "--without-http_${module}_module"; then
      temp_paths+="    ${module}_temp_path \"$work/nginx/temp_$module\";"$'\n'
    fi
  done
  cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid "$work/nginx/nginx.pid";
error_log "$work/nginx/error.log" info;
events { worker_connections 64; }
http {
    log_format demo "\$server_port\t\$request_uri\t\$status\t\$body_bytes_sent";
    access_log "$work/nginx/access.log" demo;
$temp_paths    default_type application/octet-stream;
    # The version server answers the version query only.
    server {
        listen 127.0.0.1:$1;
        root "$work/image";
        location = /versions.pb { }
        location / { return 404; }
    }
    # The image server of the stable channel. The client files come slowly
    # so that the download phase can be watched.
    server {
        listen 127.0.0.1:$2;
        root "$work/image";
        location /2/client/ { limit_rate $rate; }
    }
}
CONF
}
say "Starting nginx on 127.0.0.1"
for _ in 1 2 3 4 5; do
  read -r version_port image_port < <(free_ports)
  write_nginx_config "$version_port" "$image_port"
  : > "$work/nginx/error.log"
  "$nginx" -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
  nginx_pid=$!
  for _ in $(seq 50); do
    curl -sf -o /dev/null "http://127.0.0.1:$version_port/versions.pb" \
      && curl -sf -o /dev/null "http://127.0.0.1:$image_port/2/vm3_client_macosx.ini.sig" && break
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.2
  done
  kill -0 "$nginx_pid" 2>/dev/null && break
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=
  grep -q "Address already in use" "$work/nginx/error.log" || fail "nginx did not start: $(cat "$work/nginx/error.log")"
done
[ -n "$nginx_pid" ] || fail "nginx found no free ports"
: > "$work/nginx/access.log" # the readiness probes are not part of the update
version_url="http://127.0.0.1:$version_port/versions.pb"
image_url="http://127.0.0.1:$image_port/"
echo "version server $version_url, image server $image_url (client files at $rate/s)"

# --- a display ---------------------------------------------------------------
if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  say "Using the display $DISPLAY"
else
  say "Starting Xvfb (no display)"
  exec 3> "$work/xvfb-display"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  exec 3>&-
  for _ in $(seq 100); do
    [ -s "$work/xvfb-display" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
    sleep 0.1
  done
  DISPLAY=":$(head -n1 "$work/xvfb-display")"
  export DISPLAY
  xdpyinfo >/dev/null 2>&1 || fail "Xvfb display $DISPLAY does not answer"
  echo "Xvfb on $DISPLAY"
fi

# --- the update --------------------------------------------------------------
say "Installing version 1 in $work/install and starting its updater without arguments"
cp -a "$work/trees/v1" "$work/install"
install_contents="$work/install/Velmorine 3 Client.app/Contents"
# The updater writes its log only when this marker is in its temporary folder.
: > "$work/tmp/vm3_update_log"
# The logs go into the updater's private working area in that folder.
logs="$work/tmp/velmorine-$(id -u)/velmorine_update_log"
client_log="$work/client-starts.log"
window_id() { # exact window title
  xwininfo -root -tree 2>/dev/null | grep -F -m1 "\"$1\": (" | awk '{ print $1 }'
}
screenshot() { # window title, file
  local id
  id=$(window_id "$1")
  [ -n "$id" ] && import -display "$DISPLAY" -window "$id" "$2" 2>/dev/null
}
log_text() { cat "$logs"/*.log 2>/dev/null || true; }

(
  export TMPDIR="$work/tmp" VM3_CONFIG_DIR="$work/config" XDG_RUNTIME_DIR="$work/runtime"
  export QT_QPA_PLATFORM=xcb LANG=C.UTF-8
  unset LC_ALL LANGUAGE
  export VM3_TEST_VERSION_SERVER_URL=$version_url VM3_TEST_IMAGE_SERVER_URL=$image_url
  export VM3_SAMPLE_CLIENT_LOG=$client_log VM3_SAMPLE_CLIENT_QUIT_AFTER_MS=6000
  exec "$install_contents/SharedSupport/update.app/Contents/MacOS/update"
) > "$work/updater-output.log" 2>&1 &
updater_pid=$!

# Step two's downloads: the window, once they have run two seconds, shows
# the channel, the step, the version, the progress and the download figures.
window_shot="$work/screenshots/update-window.png"
client_shot="$work/screenshots/client-window.png"
deadline=$((SECONDS + run_limit_s))
step_two_downloads=
while :; do
  [ $SECONDS -lt $deadline ] || fail "the update did not end within $run_limit_s s; see $logs"
  log=$(log_text)
  if grep -q "Message box" <<<"$log"; then
    screenshot "Velmorine 3 Client Update" "$work/screenshots/error.png" || true
    fail "the updater shows an error: $(grep -m3 "Message box" <<<"$log")
log: $logs"
  fi
  step_logs=("$logs"/*.log) # one per updater start, named by the start time
  if [ -z "$step_two_downloads" ] && [ ${#step_logs[@]} -ge 2 ] \
     && grep -q "Requesting download of.*/2/client/" "${step_logs[1]}"; then
    step_two_downloads=$SECONDS
    sleep 2
    screenshot "Velmorine 3 Client Update" "$window_shot" || echo "demo: no screenshot of the updater window" >&2
    date '+%F %T.%3N' > "$work/screenshots/update-window.time"
  fi
  if [ -s "$client_log" ]; then
    sleep 1
    screenshot "Velmorine 3 Client" "$client_shot" || true
    break
  fi
  sleep 0.2
done
wait "$updater_pid" && updater_status=0 || updater_status=$?
updater_pid=
# The client closes itself after a few seconds, the last updater once it
# has started it.
for _ in $(seq 150); do
  [ -z "$(demo_processes)" ] && break
  sleep 0.1
done

say "Summary"
python3 "$root/scripts/demo-report.py" --work "$work" --updater-exit "$updater_status" \
  --version-port "$version_port" --image-port "$image_port"
