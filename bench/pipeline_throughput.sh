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

wall() { # command...; prints its wall time in seconds
  python3 - "$@" <<'PY'
import subprocess, sys, time
t = time.perf_counter()
subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL)
print(f"{time.perf_counter() - t:.3f}")
PY
}

bench_time() { # filter; prints the benchmark's real time in seconds
  "$bench" --benchmark_filter="$1" --benchmark_format=json 2>/dev/null | python3 -c '
import json, sys
runs = [b for b in json.load(sys.stdin)["benchmarks"] if not b.get("error_occurred")]
if not runs: sys.exit("benchmark failed")
print("%.3f" % (runs[0]["real_time"] / 1000))'
}

# Best of three rounds; within a round the reference and ours run back to
# back, so that load from elsewhere on the machine hits both alike.
compare() { # reference command..., --, VAR=value for ours, benchmark filter
  local -a ref=()
  while [ "$1" != "--" ]; do ref+=("$1"); shift; done
  shift
  local env=$1 filter=$2 best_ref="" best_ours=""
  for _ in 1 2 3; do
    local r o
    r=$(wall "${ref[@]}")
    o=$(export ${env?}; bench_time "$filter")
    best_ref=$(python3 -c "print(min(float(x) for x in '$best_ref $r'.split()))")
    best_ours=$(python3 -c "print(min(float(x) for x in '$best_ours $o'.split()))")
  done
  echo "$best_ref $best_ours"
}

sha512sum "$file" > /dev/null # page cache warm for both
read -r t_ref t_ours < <(compare sha512sum "$file" -- "VM3_BENCH_FILE=$file" BM_Sha512Check)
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

read -r t_curl t_dl < <(compare curl -sf -o "$work/curl.bin" "$url" -- "VM3_BENCH_URL=$url VM3_BENCH_SIZE=$(stat -c %s "$file")" BM_Download)
echo "Download of ${size_mb} MB over loopback: curl ${t_curl} s, task ${t_dl} s, speed ratio $(python3 -c "print(f'{$t_curl/$t_dl:.2f}')") (target >= 0.8)"
