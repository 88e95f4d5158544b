#!/usr/bin/env bash
# Requests/s of the endpoint HTTP server against a bare reference server, both on one thread,
# measured with wrk in the same run. Usage: bench/endpoint_http/run.sh [seconds] [connections]
set -euo pipefail
cd "$(dirname "$0")/../.."
secs=${1:-5}
conns=${2:-32}
dir=${KYR_BUILD_DIR:-build/release}
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKYR_BUILD_BENCH=ON >/dev/null
fi
cmake -B "$dir" -DKYR_BUILD_BENCH=ON >/dev/null
cmake --build "$dir" --target endpoint_http_bench_server -- -j2 >/dev/null
bin="$dir/bench/endpoint_http/endpoint_http_bench_server"

measure() {  # mode port -> requests/s
  "$bin" "$1" "$2" 1 & local pid=$!
  sleep 0.3
  local rps
  rps=$(wrk -t1 -c"$conns" -d"${secs}s" "http://127.0.0.1:$2/" | awk '/Requests\/sec/ {print $2}')
  kill "$pid"; wait "$pid" 2>/dev/null || true
  echo "$rps"
}

bare=$(measure bare 18431)
kyr=$(measure kyr 18432)
echo "bare reference: $bare req/s"
echo "endpoint http:  $kyr req/s"
awk -v a="$kyr" -v b="$bare" 'BEGIN { printf "ratio:          %.2f\n", a / b }'
