#!/usr/bin/env bash
# Requests/s of the endpoint HTTP server against a bare reference server, both on one thread,
# measured with wrk in the same run. Usage: bench/endpoint_http/run.sh [seconds] [connections]
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
secs=${1:-5}
conns=${2:-32}
bench_build endpoint_http_bench_server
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
