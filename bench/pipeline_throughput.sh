#!/usr/bin/env bash
# SHA-512 check and loopback download of one large file, against sha512sum and
# curl on the same file and URL (served by nginx). Prints both ratios.
#   bench/pipeline_throughput.sh [BUILD_DIR]      VM3_BENCH_MB=500 by default
# Targets: check time <= 1.2 x sha512sum's; download speed >= 0.8 x curl's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bench=$build/bench/pipeline_bench
size_mb=${VM3_BENCH_MB:-500}
[ -x "$bench" ] || { echo "build $bench first" >&2; exit 2; }

work=$(mktemp -d)
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
mkdir -p "$work/www/bench/1" "$work/nginx"
file=$work/www/bench/1/big.bin
head -c "${size_mb}M" /dev/urandom > "$file"
chmod 644 "$file"

best_of_3() { # command...; prints the best wall time in seconds
  python3 - "$@" <<'PY'
import subprocess, sys, time
best = None
for _ in range(3):
    t = time.perf_counter()
    subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL)
    d = time.perf_counter() - t
    best = d if best is None else min(best, d)
print(f"{best:.3f}")
PY
}

bench_best() { # filter; prints the best real time of the repetitions in seconds
  "$bench" --benchmark_filter="$1" --benchmark_format=json 2>/dev/null | python3 -c '
import json, sys
runs = [b for b in json.load(sys.stdin)["benchmarks"] if b.get("run_type") == "iteration" and not b.get("error_occurred")]
if not runs: sys.exit("benchmark failed")
print("%.3f" % (min(b["real_time"] for b in runs) / 1000))'
}

sha512sum "$file" > /dev/null # page cache warm for both
t_ref=$(best_of_3 sha512sum "$file")
t_ours=$(VM3_BENCH_FILE=$file bench_best BM_Sha512Check)
echo "SHA-512 of ${size_mb} MB: sha512sum ${t_ref} s, check ${t_ours} s, time ratio $(python3 -c "print(f'{$t_ours/$t_ref:.2f}')") (target <= 1.2)"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server { listen 127.0.0.1:$port; root $work/www; }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" -g 'daemon off;' &
nginx_pid=$!
url=http://127.0.0.1:$port/bench/1/big.bin
for _ in $(seq 100); do curl -sf -o /dev/null -r 0-0 "$url" && break; sleep 0.1; done

t_curl=$(best_of_3 curl -sf -o "$work/curl.bin" "$url")
t_dl=$(VM3_BENCH_URL=$url bench_best BM_Download)
echo "Download of ${size_mb} MB over loopback: curl ${t_curl} s, task ${t_dl} s, speed ratio $(python3 -c "print(f'{$t_curl/$t_dl:.2f}')") (target >= 0.8)"
